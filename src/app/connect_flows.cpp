// Opening, driving and closing sessions for the page: credentials resolved
// through the vault, the protocol service asked to connect, and then every
// place that lists the session filled in (SFTP client, last-connected stamp,
// session registry, workspace snapshot). Failures after the connect are
// logged and do not undo it.

#include "app/tarnel_app.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/secret.h"
#include "ssh/auth.h"

namespace tarnel::app {
namespace {

const char* noCredentials =
    "NO_CREDENTIALS: no credentials configured for this connection — assign a credential or use ConnectSSHWithPassword";

log::Attr optionalID(const char* key, const std::optional<std::int64_t>& id)
{
    return id ? log::Attr(key, static_cast<long long>(*id)) : log::Attr(key, "none");
}

} // namespace

struct TarnelApp::StoredLogin {
    std::string username; // empty when the credential has none
    std::string domain;
    std::optional<SecretString> password;
    std::optional<credentials::DecryptedSSHKey> key;
};

// The connection's credential, read once through the vault. Each failure is
// logged and leaves its part out; without a credential, or while the vault is
// locked, the result is empty. SSH keys are decrypted only when asked for.
TarnelApp::StoredLogin TarnelApp::resolveLogin(const connections::Connection& conn, bool withKey)
{
    StoredLogin login;
    auto creds = Credentials();
    if (!conn.CredentialID || !creds) return login;
    auto cred = creds->GetCredential(*conn.CredentialID);
    if (!cred.ok()) {
        log::warn("failed to load credential", {{"id", static_cast<long long>(*conn.CredentialID)}, {"error", cred.error()}});
        return login;
    }
    log::info("credential loaded", {{"name", cred->name}, {"type", cred->type}, {"username", cred->username},
                                       optionalID("sshKeyID", cred->sshKeyId)});
    login.username = cred->username;
    login.domain = cred->domain;
    if (cred->type == "password") {
        auto password = creds->DecryptPassword(cred->id);
        if (!password.ok()) log::warn("failed to decrypt password", {{"error", password.error()}});
        else login.password = std::move(password).value();
    } else if (cred->type == "ssh_key" && cred->sshKeyId && withKey) {
        auto key = creds->DecryptSSHKey(*cred->sshKeyId);
        if (!key.ok()) log::warn("failed to decrypt SSH key", {{"error", key.error()}});
        else login.key = std::move(key).value();
    }
    return login;
}

Result<std::string> TarnelApp::ConnectSSH(std::int64_t connectionID, int cols, int rows)
{
    auto conn = TRY_WRAP(connections_->GetConnection(connectionID), "connection not found");
    log::info("ConnectSSH resolving auth", {{"connectionID", static_cast<long long>(connectionID)}, {"host", conn.Hostname},
                                               optionalID("credentialID", conn.CredentialID), {"vaultUnlocked", IsUnlocked()}});

    StoredLogin login = resolveLogin(conn, true);
    std::string username = login.username.empty() ? "root" : login.username;
    std::vector<ssh::AuthMethod> methods;
    if (login.key) {
        if (auto method = ssh::BuildKeyAuth(login.key->privateKey.view(), login.key->passphrase.view()); !method.ok())
            log::warn("failed to parse SSH key", {{"error", method.error()}});
        else methods.push_back(std::move(method).value());
    } else if (login.password) {
        methods.push_back(ssh::BuildPasswordAuth(login.password->view()));
    }
    if (methods.empty()) return Error(noCredentials);
    log::info("SSH auth configured", {{"username", username}, {"authMethods", static_cast<int>(methods.size())}});
    // A server that asks more than the key or password (a one-time code) asks
    // through keyboard-interactive; the password answers its password prompt.
    methods.push_back(ssh::BuildKeyboardInteractiveAuth(login.password ? login.password->view() : std::string_view()));

    auto id = TRY_WRAP(ssh_->Connect(conn.Hostname, conn.Port, username, methods, cols, rows), "SSH connect failed");
    completeConnect(id, connectionID, "ssh");
    log::info("SSH session started", {{"sessionID", id}, {"host", conn.Hostname}, {"user", username}});
    return id;
}

Result<std::string> TarnelApp::ConnectSSHWithPassword(std::int64_t connectionID, std::string username, std::string password,
    int cols, int rows)
{
    WipeOnExit wipe(password);
    auto conn = TRY_WRAP(connections_->GetConnection(connectionID), "connection not found");
    std::vector<ssh::AuthMethod> methods;
    methods.push_back(ssh::BuildPasswordAuth(password));
    methods.push_back(ssh::BuildKeyboardInteractiveAuth(password));
    auto id = TRY_WRAP(ssh_->Connect(conn.Hostname, conn.Port, username, methods, cols, rows), "SSH connect failed");
    completeConnect(id, connectionID, "ssh");
    log::info("SSH session started (ad-hoc password)", {{"sessionID", id}, {"host", conn.Hostname}, {"user", username}});
    return id;
}

void TarnelApp::completeConnect(const std::string& sessionID, std::int64_t connectionID, const std::string& protocol)
{
    if (protocol == "ssh") attachSFTP(sessionID);
    if (auto st = connections_->MarkConnected(connectionID); !st.ok())
        log::warn("failed to update last_connected", {{"error", st.error()}});
    lifecycle_->Register(sessionID, connectionID, protocol,
        protocol == "ssh" ? "failed to register SSH session in manager" : "failed to register RDP session in manager");
    // A shell that ended while its SFTP client was being made has been
    // released already: the client came too late.
    if (protocol == "ssh" && lifecycle_->hasEnded(sessionID)) sftp_->RemoveClient(sessionID);
}

Result<std::string> TarnelApp::ConnectRDP(std::int64_t connectionID, int width, int height)
{
    auto conn = TRY_WRAP(connections_->GetConnection(connectionID), "connection not found");
    rdp::RDPConfig config;
    config.Hostname = conn.Hostname;
    config.Port = conn.Port;
    config.Width = width;
    config.Height = height;
    // Legacy RDP security only when the connection names it.
    config.Security = TRY(rdp::securityOption(conn.Options));
    std::string domain = TRY(rdp::domainOption(conn.Options));
    WipeOnExit wipe(config.Password);
    // An SSH key credential gives only its user name and domain here.
    StoredLogin login = resolveLogin(conn, false);
    config.Username = login.username;
    // The connection's own domain wins over the credential's.
    config.Domain = domain.empty() ? login.domain : domain;
    if (login.password) config.Password.assign(login.password->view());

    auto id = TRY_WRAP(rdp_->Connect(config, connectionID), "RDP connect failed");
    completeConnect(id, connectionID, "rdp");
    log::info("RDP session started", {{"sessionID", id}, {"host", conn.Hostname}});
    return id;
}

Result<std::string> TarnelApp::RDPGetFrame(std::string sessionID)
{
    auto frame = TRY(rdp_->GetFrame(sessionID));
    return base64Encode(std::span<const std::uint8_t>(frame));
}

Result<rdp::FrameUpdate> TarnelApp::RDPGetFrameUpdate(std::string sessionID, std::uint64_t sinceSeq, int waitMs)
{
    return rdp_->GetFrameUpdate(sessionID, sinceSeq, waitMs);
}

Status TarnelApp::RDPSendMouse(std::string sessionID, int x, int y, std::uint32_t flags)
{
    return rdp_->SendMouse(sessionID, x, y, flags);
}

Status TarnelApp::RDPSendKey(std::string sessionID, std::uint32_t scancode, bool pressed)
{
    return rdp_->SendKey(sessionID, scancode, pressed);
}

Status TarnelApp::RDPSetVisible(std::string sessionID, bool visible) { return rdp_->SetVisible(sessionID, visible); }

Status TarnelApp::RDPResize(std::string sessionID, int width, int height) { return rdp_->Resize(sessionID, width, height); }

Status TarnelApp::RDPSendClipboard(std::string sessionID, std::string text) { return rdp_->SendClipboard(sessionID, text); }

Status TarnelApp::RDPSetClipboardSync(std::string sessionID, bool on) { return rdp_->SetClipboardSync(sessionID, on); }

// The protocol service reports the end to the lifecycle, which empties every
// other place first; an id it does not know is still dropped from the registry.
Status TarnelApp::RDPDisconnect(std::string sessionID)
{
    auto st = rdp_->Disconnect(sessionID);
    if (!st.ok()) lifecycle_->Forget(sessionID);
    return st;
}

Status TarnelApp::DisconnectSession(std::string sessionID)
{
    auto st = ssh_->Disconnect(sessionID);
    if (!st.ok()) lifecycle_->Forget(sessionID);
    return st;
}

void TarnelApp::AttachView(std::string sessionID)
{
    (void)ssh_->ViewAttached(sessionID); // not an SSH session: nothing to restart
    lifecycle_->AttachView(sessionID);
}

void TarnelApp::DetachView(std::string sessionID) { lifecycle_->DetachView(sessionID); }

// The SFTP client of a new SSH session rides on its connection; without it
// the session stays open, without file access.
void TarnelApp::attachSFTP(const std::string& sessionID)
{
    auto session = ssh_->GetSession(sessionID);
    if (!session) return;
    auto client = sftp::SFTPClient::Open(session);
    if (!client.ok()) {
        log::warn("failed to create SFTP client", {{"error", client.error()}});
        return;
    }
    sftp_->RegisterClient(sessionID, std::move(client).value());
}

void TarnelApp::saveWorkspaceState()
{
    if (!workspace_) return;
    WorkspaceSnapshot snapshot;
    for (const auto& s : sessions_->List()) snapshot.Tabs.push_back({s.ConnectionID, s.Protocol, s.TabPosition});
    if (auto st = workspace_->Save(snapshot); !st.ok()) log::warn("failed to save workspace state", {{"error", st.error()}});
}

Status TarnelApp::SaveWorkspace(WorkspaceSnapshot snapshot)
{
    if (!workspace_) return Error("workspace service not initialized");
    return workspace_->Save(snapshot);
}

Result<std::optional<WorkspaceSnapshot>> TarnelApp::LoadWorkspace()
{
    if (!workspace_) return Error("workspace service not initialized");
    return workspace_->Load();
}

Status TarnelApp::MarkCleanShutdown() { return workspace_ ? workspace_->MarkCleanShutdown() : ok(); }

bool TarnelApp::WasCleanShutdown() { return workspace_ ? workspace_->WasCleanShutdown() : true; }

} // namespace tarnel::app

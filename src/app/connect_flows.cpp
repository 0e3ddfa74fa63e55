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

Result<std::string> TarnelApp::ConnectSSH(std::int64_t connectionID, int cols, int rows)
{
    auto conn = TRY_WRAP(connections_->GetConnection(connectionID), "connection not found");
    auto creds = Credentials(); // read once
    log::info("ConnectSSH resolving auth", {{"connectionID", static_cast<long long>(connectionID)}, {"host", conn.Hostname},
                                               optionalID("credentialID", conn.CredentialID), {"vaultUnlocked", creds != nullptr}});

    std::string username = "root";
    std::vector<ssh::AuthMethod> methods;
    if (conn.CredentialID && creds) {
        auto cred = creds->GetCredential(*conn.CredentialID);
        if (!cred.ok()) {
            log::warn("failed to load credential", {{"id", static_cast<long long>(*conn.CredentialID)}, {"error", cred.error()}});
        } else {
            log::info("credential loaded", {{"name", cred->name}, {"type", cred->type}, {"username", cred->username},
                                               optionalID("sshKeyID", cred->sshKeyId)});
            if (!cred->username.empty()) username = cred->username;
            if (cred->type == "ssh_key" && cred->sshKeyId) {
                auto key = creds->DecryptSSHKey(*cred->sshKeyId);
                if (!key.ok()) {
                    log::warn("failed to decrypt SSH key", {{"error", key.error()}});
                } else if (auto method = ssh::BuildKeyAuth(key->privateKey.view(), key->passphrase.view()); !method.ok()) {
                    log::warn("failed to parse SSH key", {{"error", method.error()}});
                } else {
                    methods.push_back(std::move(method).value());
                }
            } else if (cred->type == "password") {
                auto password = creds->DecryptPassword(cred->id);
                if (!password.ok()) log::warn("failed to decrypt password", {{"error", password.error()}});
                else methods.push_back(ssh::BuildPasswordAuth(std::string(password->view())));
            }
        }
    }
    if (methods.empty()) return Error(noCredentials);
    log::info("SSH auth configured", {{"username", username}, {"authMethods", static_cast<int>(methods.size())}});

    auto id = TRY_WRAP(ssh_->Connect(conn.Hostname, conn.Port, username, methods, cols, rows), "SSH connect failed");
    completeSSH(id, connectionID);
    log::info("SSH session started", {{"sessionID", id}, {"host", conn.Hostname}, {"user", username}});
    return id;
}

Result<std::string> TarnelApp::ConnectSSHWithPassword(std::int64_t connectionID, std::string username, std::string password,
    int cols, int rows)
{
    auto conn = TRY_WRAP(connections_->GetConnection(connectionID), "connection not found");
    std::vector<ssh::AuthMethod> methods;
    methods.push_back(ssh::BuildPasswordAuth(password));
    methods.push_back(ssh::BuildKeyboardInteractiveAuth(std::move(password)));
    auto id = TRY_WRAP(ssh_->Connect(conn.Hostname, conn.Port, username, methods, cols, rows), "SSH connect failed");
    completeSSH(id, connectionID);
    log::info("SSH session started (ad-hoc password)", {{"sessionID", id}, {"host", conn.Hostname}, {"user", username}});
    return id;
}

void TarnelApp::completeSSH(const std::string& sessionID, std::int64_t connectionID)
{
    attachSFTP(sessionID);
    if (auto st = db_->exec("UPDATE connections SET last_connected = CURRENT_TIMESTAMP WHERE id = ?", connectionID); !st.ok())
        log::warn("failed to update last_connected", {{"error", st.error()}});
    if (auto info = sessions_->CreateWithID(sessionID, connectionID, "ssh"); !info.ok())
        log::warn("failed to register SSH session in manager", {{"error", info.error()}});
    else (void)sessions_->SetState(sessionID, session::StateConnected);
    saveWorkspaceState();
}

Result<std::string> TarnelApp::ConnectRDP(std::int64_t connectionID, int width, int height)
{
    auto conn = TRY_WRAP(connections_->GetConnection(connectionID), "connection not found");
    rdp::RDPConfig config;
    config.Hostname = conn.Hostname;
    config.Port = conn.Port;
    config.Width = width;
    config.Height = height;
    WipeOnExit wipe(config.Password);
    auto creds = Credentials();
    if (conn.CredentialID && creds) {
        auto cred = creds->GetCredential(*conn.CredentialID);
        if (!cred.ok()) {
            log::warn("failed to load credential", {{"id", static_cast<long long>(*conn.CredentialID)}, {"error", cred.error()}});
        } else {
            if (!cred->username.empty()) config.Username = cred->username;
            if (!cred->domain.empty()) config.Domain = cred->domain;
            if (cred->type == "password") {
                auto password = creds->DecryptPassword(cred->id);
                if (!password.ok()) log::warn("failed to decrypt password", {{"error", password.error()}});
                else config.Password = std::string(password->view());
            }
        }
    }
    auto id = TRY_WRAP(rdp_->Connect(config, connectionID), "RDP connect failed");
    if (auto st = db_->exec("UPDATE connections SET last_connected = CURRENT_TIMESTAMP WHERE id = ?", connectionID); !st.ok())
        log::warn("failed to update last_connected", {{"error", st.error()}});
    if (auto info = sessions_->CreateWithID(id, connectionID, "rdp"); !info.ok())
        log::warn("failed to register RDP session in manager", {{"error", info.error()}});
    else (void)sessions_->SetState(id, session::StateConnected);
    saveWorkspaceState();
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

Status TarnelApp::RDPSendClipboard(std::string sessionID, std::string text) { return rdp_->SendClipboard(sessionID, text); }

Status TarnelApp::RDPDisconnect(std::string sessionID)
{
    sessions_->Remove(sessionID);
    saveWorkspaceState();
    return rdp_->Disconnect(sessionID);
}

Status TarnelApp::DisconnectSession(std::string sessionID)
{
    detachSFTP(sessionID);
    sessions_->Remove(sessionID);
    saveWorkspaceState();
    return ssh_->Disconnect(sessionID);
}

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

void TarnelApp::detachSFTP(const std::string& sessionID) { sftp_->RemoveClient(sessionID); }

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

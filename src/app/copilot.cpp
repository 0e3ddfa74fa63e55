// The copilot's part of the facade: its services, what its tools may reach,
// and how it learns of sessions and of the vault.

#include "app/tarnel_app.h"

#include "base/log.h"
#include "rdp/pixel_buffer.h"

#include <nlohmann/json.hpp>

namespace tarnel::app {

namespace {

// A connection marked read-only for the copilot refuses every changing tool.
bool copilotReadOnly(const std::string& options)
{
    // Empty options are read as an empty object. With exceptions turned off, malformed text yields
    // a discarded value, which is not an object, so both cases come out as false.
    auto j = nlohmann::json::parse(options.empty() ? "{}" : options, nullptr, false);
    return j.is_object() && j.value("copilotReadOnly", false) == true;
}

} // namespace

// Builds the services first, then the hooks for the AI service, and last the capabilities for its
// tool router. The lambdas hold a bare pointer to this object and look its members up when they
// run, so they must not be called after it is gone. What is dereferenced right here, such as
// settings_, has to exist before the call.
void TarnelApp::buildCopilot()
{
    TarnelApp* self = this;
    oauth_ = std::make_unique<ai::OAuthManager>(*settings_);
    // The client is given the raw pointer, so oauth_ has to be created before it.
    claude_ = std::make_unique<ai::ClaudeClient>(*settings_, oauth_.get());
    copilotStore_ = std::make_unique<ai::ConversationManager>(db_);

    ai::AIServiceHooks hooks;
    hooks.emit = [self](std::string name, std::string value) { self->emitToShell(std::move(name), std::move(value)); };
    hooks.openURL = [self](const std::string& url) -> Status {
        URLOpener opener;
        {
            // The opener is copied under the lock and called after its release, so a slow opener
            // does not hold up SetURLOpener, and one that calls SetURLOpener does not deadlock.
            MutexLock lock(self->launcherMu_);
            opener = self->urlOpener_;
        }
        if (!opener) return Error("there is no browser to open the login page in");
        return opener(url);
    };
    hooks.describeConnection = [self](std::int64_t connectionID) -> std::optional<ai::ToolTarget> {
        auto conn = self->connections_->GetConnection(connectionID);
        if (!conn.ok()) return std::nullopt;
        return ai::ToolTarget{"", conn->ID, conn->Name, conn->Hostname, conn->Protocol, copilotReadOnly(conn->Options)};
    };
    // Takes its own copy of the connection hook, because hooks is moved into the AI service below
    // and a reference to it would dangle.
    hooks.describeSession = [self, byConnection = hooks.describeConnection](
                                const std::string& sessionID) -> std::optional<ai::ToolTarget> {
        auto info = self->sessions_->Get(sessionID);
        if (!info) return std::nullopt;
        // A session whose saved connection cannot be read still gets a target: it starts empty and
        // receives the session's own IDs and protocol. When the connection is found, the session's
        // protocol replaces the saved one.
        auto target = byConnection(info->ConnectionID).value_or(ai::ToolTarget{});
        target.SessionID = sessionID;
        target.ConnectionID = info->ConnectionID;
        target.Protocol = info->Protocol;
        return target;
    };
    hooks.readRemoteFile = [self](const std::string& sessionID, const std::string& path) {
        return self->sftp_->ReadFile(sessionID, path);
    };
    hooks.storeAPIKey = [self](const std::string& key) -> Status {
        auto vault = self->Vault();
        // Without an unlocked vault nothing is written, so the setting only ever receives the
        // encrypted form from here.
        if (!vault) return Error("the vault is locked; unlock it to keep an API key");
        auto sealed = vault->Encrypt(key);
        if (!sealed.ok()) return wrap("encrypt API key", sealed.error());
        return self->settings_->Set("ai_api_key", *sealed);
    };
    hooks.loadAPIKey = [self]() -> std::string {
        auto vault = self->Vault();
        auto sealed = self->settings_->Get("ai_api_key");
        // A locked vault, an unreadable or empty setting and a failed decryption all give an empty
        // string, so the caller cannot tell them apart.
        if (!vault || !sealed.ok() || sealed->empty()) return {};
        auto key = vault->Decrypt(*sealed);
        return key.ok() ? std::string(key->view()) : std::string();
    };
    hooks.clearAPIKey = [self] { return self->settings_->Delete("ai_api_key"); };
    // Collects the decrypted secrets as plain strings. A locked store or a failed listing gives an
    // empty list, and a credential that will not decrypt is left out without an error.
    hooks.knownSecrets = [self] {
        std::vector<std::string> secrets;
        auto store = self->Credentials();
        if (!store) return secrets;
        auto creds = store->ListCredentials();
        if (!creds.ok()) return secrets;
        for (const auto& c : *creds) {
            // Any type other than "password" is tried as an SSH key, which adds two entries, the
            // private key and its passphrase. One password and one key therefore give three
            // strings.
            if (c.type == "password") {
                if (auto pw = store->DecryptPassword(c.id); pw.ok()) secrets.emplace_back(pw->view());
            } else if (auto key = store->DecryptSSHKey(c.id); key.ok()) {
                secrets.emplace_back(key->privateKey.view());
                secrets.emplace_back(key->passphrase.view());
            }
        }
        return secrets;
    };
    // The services are passed by dereferenced pointers, so all of them must be built by now; hooks
    // is used up by the move.
    copilot_ = std::make_unique<ai::AIService>(*settings_, *oauth_, *claude_, *copilotStore_, std::move(hooks));

    ai::ToolCapabilities caps;
    caps.sshWriter = [self](const std::string& id, const std::string& text) { return self->ssh_->Write(id, text); };
    caps.sftpLister = [self](const std::string& id, const std::string& path) { return self->sftp_->List(id, path); };
    caps.sftpReader = [self](const std::string& id, const std::string& path) { return self->sftp_->ReadFile(id, path); };
    caps.sftpWriter = [self](const std::string& id, const std::string& path, const std::string& content) {
        return self->sftp_->WriteFile(id, path, content);
    };
    caps.rdpFrameGetter = [self](const std::string& id) -> Result<ai::DesktopFrame> {
        auto info = self->rdp_->GetSessionInfo(id);
        if (!info.ok()) return info.error();
        auto buffer = info->Backend->Buffer();
        // A session can exist before its backend has a buffer, and the tool then gets an error
        // instead of an empty frame.
        if (!buffer) return Error("session " + id + " has no picture yet");
        // Width, height and pixels come from one snapshot, so they belong together even if the
        // desktop changes size meanwhile.
        auto snapshot = buffer->TakeSnapshot();
        ai::DesktopFrame frame;
        frame.width = snapshot.width;
        frame.height = snapshot.height;
        frame.rgba = std::move(snapshot.rgba);
        return frame;
    };
    caps.rdpMouseSender = [self](const std::string& id, int x, int y, std::uint32_t flags) {
        return self->rdp_->SendMouse(id, x, y, flags);
    };
    caps.rdpKeySender = [self](const std::string& id, std::uint32_t code, bool down) {
        return self->rdp_->SendKey(id, code, down);
    };
    caps.rdpClipboardSender = [self](const std::string& id, const std::string& text) {
        return self->rdp_->SendClipboard(id, text);
    };
    caps.sessionLister = [self] {
        auto all = nlohmann::json::array();
        for (const auto& s : self->sessions_->List()) {
            nlohmann::json j = s;
            // A session whose connection cannot be read stays in the list, only without "name" and
            // "host".
            if (auto conn = self->connections_->GetConnection(s.ConnectionID); conn.ok()) {
                j["name"] = conn->Name;
                j["host"] = conn->Hostname;
            }
            all.push_back(std::move(j));
        }
        return all;
    };
    caps.bufferProvider = [self](const std::string& id) { return self->copilot_->GetBuffer(id); };
    caps.sshConnector = [self](std::int64_t connectionID) -> Result<std::string> {
        auto id = self->ConnectSSH(connectionID, 120, 40);
        if (!id.ok()) return id.error();
        // The window opens a tab for it, as for a session the user opened.
        self->emitToShell("copilot:session-opened",
            nlohmann::json{{"sessionId", *id}, {"connectionId", connectionID}, {"protocol", "ssh"}}.dump());
        return id;
    };
    // Ends a session of either kind and returns the kind that worked. The recorded protocol only
    // chooses which way is tried first, so an ID the session list does not know is still tried
    // both ways, SSH first.
    caps.disconnecter = [self](const std::string& id) -> Result<std::string> {
        auto info = self->sessions_->Get(id);
        bool rdpFirst = info && info->Protocol == "rdp";
        auto trySSH = [&]() -> Result<std::string> {
            if (auto st = self->DisconnectSession(id); !st.ok()) return st.error();
            return std::string("ssh");
        };
        auto tryRDP = [&]() -> Result<std::string> {
            if (auto st = self->RDPDisconnect(id); !st.ok()) return st.error();
            return std::string("rdp");
        };
        auto first = rdpFirst ? tryRDP() : trySSH();
        if (first.ok()) return first;
        // The first error is dropped here: if both ways fail for an unknown ID, the caller sees
        // the RDP error.
        return rdpFirst ? trySSH() : tryRDP();
    };
    // Installed last, once every capability is set, since caps is moved into the router.
    copilot_->SetRouter(std::make_shared<ai::ToolRouter>(std::move(caps)));
}

void TarnelApp::SetURLOpener(URLOpener opener)
{
    MutexLock lock(launcherMu_);
    urlOpener_ = std::move(opener);
}

Status TarnelApp::ImportClaudeCodeToken() { return oauth_->ImportClaudeCodeToken(); }

} // namespace tarnel::app

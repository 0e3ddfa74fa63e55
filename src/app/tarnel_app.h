#pragma once
// The application facade: owns every service and the database handle for the
// life of the process, and is what the page calls as internal/app.TarnelApp.

#include "ai/ai_service.h"
#include "ai/claude_client.h"
#include "ai/conversation_manager.h"
#include "ai/oauth_manager.h"
#include "base/error.h"
#include "base/mutex.h"
#include "bridge/event_queue.h"
#include "credentials/credential_service.h"
#include "connections/connection_service.h"
#include "db/database.h"
#include "plugin/registry.h"
#include "rdp/rdp_service.h"
#include "app/frame_endpoint.h"
#include "app/questions.h"
#include "app/workspace_service.h"
#include "session/lifecycle.h"
#include "session/manager.h"
#include "sftp/sftp_service.h"
#include "sftp/transfer_service.h"
#include "settings/settings_service.h"
#include "ssh/host_key_store.h"
#include "ssh/ssh_service.h"
#include "vault/vault_service.h"
#include "theme/theme_service.h"
#include "updater/update_service.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::app {

class TarnelApp {
public:
    // Opens and migrates the database in the data directory and builds every
    // service in order.
    static Result<std::unique_ptr<TarnelApp>> New(const std::string& version);
    // The same with the update service's settings given (tests point it at
    // a feed of their own); the feed, folder and emitter are filled in when
    // left empty.
    static Result<std::unique_ptr<TarnelApp>> New(const std::string& version, updater::UpdateOptions updates);
    ~TarnelApp();

    // The build's version with one leading "v" removed.
    std::string GetVersion() const;
    // Where the database file is, for the page's backup advice.
    std::string GetDatabasePath() const;
    // True when no vault exists yet (or the question cannot be answered).
    bool IsFirstRun() const;
    // Attaches the window layer; events are dropped until it is attached.
    void SetShellApp(bridge::EventSink* shell);
    // How the desktop opens a local file in its program (Open with); until
    // it is set, opening fails with a sentence.
    using FileLauncher = std::function<void(const std::string& path, std::function<void(Status)> done)>;
    void SetFileLauncher(FileLauncher launcher);
    // How the system browser is asked to open an address (the copilot's
    // login page); until it is set, the login fails with a sentence.
    using URLOpener = std::function<Status(const std::string& url)>;
    void SetURLOpener(URLOpener opener);

    // The vault (tarnel_app_vault.cpp). Passwords arrive by value so that the
    // copies can be wiped.
    //
    // Creates the vault, or, while unlocked, changes the master password and
    // re-encrypts every stored secret under the new key. Refused while locked
    // when a vault exists.
    Status CreateVault(std::string password);
    Status Unlock(std::string password);
    bool IsUnlocked() const;
    // Forgets the key and drops the credential store; credential operations
    // answer "vault is locked" until the next Unlock.
    void Lock();

    // The credential store, each failing with "vault is locked" while locked.
    Result<std::vector<credentials::Credential>> ListCredentials();
    Result<credentials::Credential> CreatePassword(std::string name, std::string username, std::string password,
                                                   std::string domain);
    Result<credentials::Credential> CreateSSHKeyCredential(std::string name, std::string username, std::string privateKey,
                                                           std::string passphrase);
    // Members left out stay; a new password or key is stored under the vault key.
    Result<credentials::Credential> UpdateCredential(std::int64_t id, credentials::UpdateCredentialInput input);
    Status DeleteCredential(std::int64_t id);

    // For the connect flows: the current vault and store, null while locked.
    std::shared_ptr<const vault::VaultService> Vault() const;
    std::shared_ptr<credentials::CredentialService> Credentials() const;
    // Reads a MobaXterm export and stores its groups, connections and host
    // keys; returns what was read. A bad item is logged and skipped.
    Result<plugin::ImportResult> ImportMobaConf(const std::string& text);
    // Takes over the sign-in that Claude Code keeps in ~/.claude/.credentials.json.
    Status ImportClaudeCodeToken();

    // Connect flows (connect_flows.cpp).
    Result<std::string> ConnectSSH(std::int64_t connectionID, int cols, int rows);
    // Tries the password, then keyboard-interactive with the same password.
    // The password is not stored.
    Result<std::string> ConnectSSHWithPassword(std::int64_t connectionID, std::string username, std::string password,
        int cols, int rows);
    // Ends the session: every place it was entered is emptied before the
    // connection closes. An id the SSH service does not know still leaves
    // the registry, and the call fails with "session %s not found".
    Status DisconnectSession(std::string sessionID);

    // A session's view listens now (any protocol): its events, held since it
    // opened or since its last view went, are sent, and later ones go
    // straight through. DetachView: the view was torn down; hold them again.
    void AttachView(std::string sessionID);
    void DetachView(std::string sessionID);

    // Remote desktop sessions. Without a credential the connect is tried
    // with an empty user name and password.
    Result<std::string> ConnectRDP(std::int64_t connectionID, int width, int height);
    // The whole frame: Base64 of width x height x 4 bytes of RGBA.
    Result<std::string> RDPGetFrame(std::string sessionID);
    // What changed since the update this session last served (see
    // rdp::FrameUpdater): the page's way to follow a desktop.
    Result<rdp::FrameUpdate> RDPGetFrameUpdate(std::string sessionID, std::uint64_t sinceSeq, int waitMs);
    // The key the page sends with its binary frame requests (frame_endpoint.h),
    // new at every start.
    std::string RDPFrameKey() const { return frameKey_; }
    Status RDPSendMouse(std::string sessionID, int x, int y, std::uint32_t flags);
    Status RDPSendKey(std::string sessionID, std::uint32_t scancode, bool pressed);
    Status RDPSetVisible(std::string sessionID, bool visible);
    Status RDPResize(std::string sessionID, int width, int height);
    Status RDPSendClipboard(std::string sessionID, std::string text);
    Status RDPSetClipboardSync(std::string sessionID, bool on);
    Status RDPDisconnect(std::string sessionID);

    // The workspace snapshot and the clean-shutdown flag.
    Status SaveWorkspace(WorkspaceSnapshot snapshot);
    Result<std::optional<WorkspaceSnapshot>> LoadWorkspace();
    Status MarkCleanShutdown();
    bool WasCleanShutdown();

    // Every stored host key of that host and port; the next connection
    // trusts what it is shown.
    Status DeleteHostKey(std::string hostname, int port);
    // The page's answer to a "question:ask" event: accepted or cancelled, and
    // one value per field. Values are wiped once the asker has used them.
    Status AnswerQuestion(std::string questionID, bool accepted, std::vector<std::string> values);
    // The known-hosts list: every stored host key and RDP certificate, and
    // forgetting one of them.
    Result<std::vector<ssh::StoredHostKey>> ListHostKeys();
    Status ForgetHostKey(std::string hostname, int port, std::string keyType);
    // The session's last reported directory; "" for an unknown or non-SSH session.
    std::string GetSessionCWD(std::string sessionID);

    // What SSH sessions' readers hand on (any thread), as events for the
    // session's view: output as "ssh:data:" + Base64, directories as "ssh:cwd:".
    void sessionOutput(const std::string& sessionID, std::string_view bytes);
    void sessionCWD(const std::string& sessionID, const std::string& path);

    ssh::SSHService& SSH() { return *ssh_; }
    session::Manager& Sessions() { return *sessions_; }
    session::Lifecycle& SessionLifecycle() { return *lifecycle_; }
    sftp::SFTPService& SFTP() { return *sftp_; }
    sftp::TransferService& Transfers() { return *transfers_; }
    rdp::RDPService& RDP() { return *rdp_; }
    ssh::HostKeyStore& HostKeys() { return *hostKeys_; }

    db::Database& database() { return *db_; }
    settings::SettingsService& Settings() { return *settings_; }
    connections::ConnectionService& Connections() { return *connections_; }
    theme::ThemeService& Themes() { return *themes_; }
    plugin::Registry& Plugins() { return *plugins_; }
    updater::UpdateService& Updates() { return *updates_; }
    ai::AIService& Copilot() { return *copilot_; }
    ai::OAuthManager& OAuth() { return *oauth_; }

private:
    TarnelApp() = default;

    // What the rest of the program sees of the vault, replaced whole and never
    // changed in place, so a reader holds either the old state or the new one.
    struct VaultState {
        std::shared_ptr<const vault::VaultService> vault;
        std::shared_ptr<credentials::CredentialService> credentials;
        bool unlocked = false;
    };
    std::shared_ptr<const VaultState> vaultState() const;
    void publish(std::shared_ptr<const VaultState> next);
    // Makes the credential store over the vault, publishes both as unlocked
    // and hands the vault to the OAuth manager.
    void initCredentials(std::shared_ptr<const vault::VaultService> vault);
    // The OAuth manager's side of the hand-over.
    void giveVaultToOAuth(const std::shared_ptr<const vault::VaultService>& vault);
    void takeVaultFromOAuth();

    std::shared_ptr<db::Database> db_;
    std::unique_ptr<settings::SettingsService> settings_;
    std::unique_ptr<connections::ConnectionService> connections_;
    std::unique_ptr<theme::ThemeService> themes_;
    std::unique_ptr<plugin::Registry> plugins_;
    std::string version_; // already trimmed
    std::string dbPath_;

    mutable Mutex stateMu_;
    std::shared_ptr<const VaultState> state_ GUARDED_BY(stateMu_) = std::make_shared<const VaultState>();
    // Serialises CreateVault, Unlock and Lock, so a re-key always starts from
    // the state that is published. Held across the key derivation.
    std::mutex vaultOpMu_;
    // Held shared by facade operations that write secrets through the store,
    // exclusive by the re-key, so nothing is written under a key that is on
    // its way out.
    std::shared_mutex secretsMu_;

    // Set once before the window runs, read by session reader threads.
    std::atomic<bridge::EventSink*> shellApp_{nullptr};
    Mutex launcherMu_;
    FileLauncher launcher_ GUARDED_BY(launcherMu_);
    URLOpener urlOpener_ GUARDED_BY(launcherMu_);

    std::unique_ptr<session::Manager> sessions_;
    std::unique_ptr<updater::UpdateService> updates_;
    std::unique_ptr<WorkspaceService> workspace_;
    // Before the protocol services: their threads report to it until they end.
    std::unique_ptr<session::Lifecycle> lifecycle_;

    // What the saved credential of a connection gives a connect (connect_flows.cpp).
    struct StoredLogin;
    StoredLogin resolveLogin(const connections::Connection& conn, bool withKey);
    // After a protocol connected: SFTP (for SSH), the last-connected stamp, the
    // registry and the workspace. Failures are logged; the session stays.
    void completeConnect(const std::string& sessionID, std::int64_t connectionID, const std::string& protocol);
    void attachSFTP(const std::string& sessionID);
    // Hands one event to the window, if there is one yet.
    void emitToShell(std::string name, std::string value);
    // Saves the open sessions as the workspace snapshot; failures are logged.
    void saveWorkspaceState();

    // How unknown and changed keys are decided now: the setting
    // "ssh_host_key_policy" and the window's questions.
    ssh::TrustPolicy trustPolicy();

    // The copilot (copilot.cpp). Before the session services, so it outlives
    // the reader threads that feed its terminal buffers.
    void buildCopilot();
    std::unique_ptr<ai::OAuthManager> oauth_;
    std::unique_ptr<ai::ClaudeClient> claude_;
    std::unique_ptr<ai::ConversationManager> copilotStore_;
    std::unique_ptr<ai::AIService> copilot_;

    // Last, so sessions end (and their reader threads with them) before the
    // callbacks' targets above go. Connects wait on questions_, which lets
    // them leave before it goes.
    std::unique_ptr<Questions> questions_;
    std::shared_ptr<ssh::HostKeyStore> hostKeys_;
    std::unique_ptr<ssh::SSHService> ssh_;
    // After the SSH service: its clients close before the connections under them.
    std::unique_ptr<sftp::SFTPService> sftp_;
    // After the SSH service too: transfers end (their channels closed) first.
    std::unique_ptr<sftp::TransferService> transfers_;
    // Its sessions' threads emit events through shellApp_ and check
    // certificates through hostKeys_, both above.
    std::unique_ptr<rdp::RDPService> rdp_;
    const std::string frameKey_ = newFrameKey();
};

// What a person reads when New failed: a sentence naming the database file
// when it is damaged, locked, read-only or on a full disk.
std::string startupFailureText(const Error& e);

// One leading "v" removed: "v1.2.3" -> "1.2.3", "vv1" -> "v1".
std::string trimVersion(std::string_view version);

} // namespace tarnel::app

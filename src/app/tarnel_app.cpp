/*
 * Builds the application facade: New opens and migrates the database, makes the services over that
 * one handle and joins them with callbacks that lead back into the facade. SSH output comes in
 * through sessionOutput, feeds the copilot and goes on to the session lifecycle, while other
 * events reach an attached window through emitToShell. The order inside New matters, because later
 * services take references to earlier ones. A database that cannot be opened or migrated ends New
 * before any service exists.
 */
#include "app/tarnel_app.h"

#include "app/connect_questions.h"
#include "app/paths.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "db/migrate.h"
#include "importer/mobaconf_importer.h"
#include "rdp/certificate_pin.h"
#include "rdp/freerdp_backend.h"
#include "updater/build_feed.h"

namespace tarnel::app {

// An empty version stays empty, and only a lower-case "v" is removed: "V2" comes back as "V2".
std::string trimVersion(std::string_view version)
{
    if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
    return std::string(version);
}

std::string startupFailureText(const Error& e)
{
    // New has failed when this runs, so there is no facade to ask and the path is worked out
    // again. An empty text from describeOpenFailure means it has no sentence for this error, and
    // the general one is used.
    std::string text = db::describeOpenFailure(e, fs::join(dataDirectory(), "tarnel.db"));
    return text.empty() ? "Tarnel could not open its database: " + e.message() + "." : text;
}

// Members are destroyed in reverse order of their declaration in the header, so the shutdown order
// is set there: moving a member changes which services are still alive when session threads end.
TarnelApp::~TarnelApp() = default;

Result<std::unique_ptr<TarnelApp>> TarnelApp::New(const std::string& version)
{
    return New(version, updater::UpdateOptions{});
}

Result<std::unique_ptr<TarnelApp>> TarnelApp::New(const std::string& version, updater::UpdateOptions updates)
{
    std::string dataDir = dataDirectory();
    std::string dbPath = fs::join(dataDir, "tarnel.db");
    log::info("opening database", {{"path", dbPath}});
    // "." (no home) is the working folder, not ours to narrow.
    if (dataDir != ".") logNarrowed(makePrivate(dataDir, {"tarnel.db", "tarnel.db-wal", "tarnel.db-shm"}));

    auto db = TRY_WRAP(db::Database::Open(dbPath), "open database");
    // Must come before any service is used: seeding the themes and reading settings further down
    // rely on the migrated tables.
    TRY_STATUS_WRAP(db::Migrate(*db), "run migrations");

    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<TarnelApp> app(new TarnelApp());
    app->db_ = db;
    app->dbPath_ = dbPath;
    app->settings_ = std::make_unique<settings::SettingsService>(db);
    app->connections_ = std::make_unique<connections::ConnectionService>(db);
    app->themes_ = std::make_unique<theme::ThemeService>(db);
    app->sessions_ = std::make_unique<session::Manager>();
    app->plugins_ = std::make_unique<plugin::Registry>();
    app->plugins_->RegisterImporter(std::make_shared<importer::MobaConfImporter>());

    // The callbacks reach the facade through this pointer; the facade owns
    // every service that calls them, so they never outlive it.
    TarnelApp* self = app.get();
    // Several services named in these hooks are still null here. The lambdas look them up through
    // self only when called, so no session may start before New has built them all.
    session::LifecycleHooks hooks;
    hooks.emit = [self](std::string name, std::string value) { self->emitToShell(std::move(name), std::move(value)); };
    hooks.released = [self](const std::string& sessionID) {
        self->sftp_->RemoveClient(sessionID);
        self->transfers_->StopOpenWithOfSession(sessionID);
        self->copilot_->SessionEnded(sessionID);
    };
    hooks.changed = [self] { self->saveWorkspaceState(); };
    app->lifecycle_ = std::make_unique<session::Lifecycle>(*app->sessions_, std::move(hooks));

    auto output = [self](const std::string& sessionID, std::string_view bytes) { self->sessionOutput(sessionID, bytes); };
    auto cwd = [self](const std::string& sessionID, const std::string& path) { self->sessionCWD(sessionID, path); };
    auto sshClosed = [self](const std::string& sessionID, const std::string& reason) {
        self->lifecycle_->Ended(sessionID, "ssh", reason);
    };
    app->questions_ = std::make_unique<Questions>([self](std::string name, std::string value) {
        auto* shell = self->shellApp_.load(std::memory_order_acquire);
        // Telling the sender that nobody can see the question lets Ask fail instead of waiting for
        // an answer that cannot come.
        if (!shell) return false;
        shell->emit(std::move(name), std::move(value));
        return true;
    });
    // Shared, because the RDP certificate check below uses the same store as the SSH service.
    app->hostKeys_ = std::make_shared<ssh::HostKeyStore>(db);
    app->ssh_ = std::make_unique<ssh::SSHService>(app->hostKeys_, output, cwd, sshClosed);
    // trustPolicy dereferences questions_, so the questions have to be made before this line.
    app->ssh_->setTrust(app->trustPolicy());
    app->ssh_->setLoginPrompter(askLoginQuestions(*app->questions_));
    // Only the exact text "false" turns shell integration off; "0" or "False" still counts as on.
    app->ssh_->setShellIntegration([self] { return self->settings_->GetDefault("shell_integration", "true") != "false"; });
    app->sftp_ = std::make_unique<sftp::SFTPService>();
    sftp::TransferService::Hooks transferHooks;
    transferHooks.session = [self](const std::string& sessionID) { return self->ssh_->GetSession(sessionID); };
    transferHooks.emit = [self](std::string name, std::string value) { self->emitToShell(std::move(name), std::move(value)); };
    transferHooks.parallel = [self] {
        return sftp::TransferService::parallelFromSetting(self->settings_->GetDefault("sftp_parallel_transfers", "3"));
    };
    transferHooks.launch = [self](const std::string& path, std::function<void(Status)> done) {
        FileLauncher launcher;
        {
            // The launcher is copied under the lock and called after it is released, so a slow
            // launcher does not block SetFileLauncher, and one that calls it does not deadlock.
            MutexLock lock(self->launcherMu_);
            launcher = self->launcher_;
        }
        // The failure is reported through done, as the launcher would report its own result.
        if (!launcher) return done(Error("there is no desktop to open it with"));
        launcher(path, std::move(done));
    };
    app->transfers_ = std::make_unique<sftp::TransferService>(std::move(transferHooks));

    // Every connect gets a fresh FreeRDP back end; certificates are pinned in
    // the host key table.
    rdp::FreeRDPOptions rdpOptions;
    rdpOptions.certificateCheck = rdp::pinCertificates(app->hostKeys_, [self] { return self->trustPolicy(); });
    auto rdpClipboard = [self](const std::string& sessionID, const std::string& text) {
        self->lifecycle_->Emit(sessionID, "rdp:clipboard:", text);
    };
    auto rdpClosed = [self](const std::string& sessionID, const std::string& reason) {
        self->lifecycle_->Ended(sessionID, "rdp", reason);
    };
    // The factory keeps its own copy of the options, since the local one ends with New.
    app->rdp_ = std::make_unique<rdp::RDPService>(
        [rdpOptions] { return std::make_unique<rdp::FreeRDPBackend>(rdpOptions); }, rdpClipboard, rdpClosed);

    // sessionOutput feeds the copilot without a null check, so it must exist before the first
    // session opens.
    app->buildCopilot();

    // A failure here is only logged, so the program still starts.
    if (auto st = app->themes_->SeedBuiltins(); !st.ok()) log::warn("failed to seed themes", {{"error", st.error()}});

    app->version_ = trimVersion(version);

    // The address decides for all three values: when it is empty, an owner or key given by the
    // caller is replaced too; when it is set, both stay as given.
    if (updates.baseURL.empty()) {
        auto feed = updater::buildFeed();
        updates.baseURL = feed.baseURL;
        updates.owner = feed.owner;
        updates.publicKey = feed.publicKey;
    }
    updates.currentVersion = app->version_;
    // Packages wait in the data directory, which is the user's alone.
    if (updates.downloadDir.empty()) updates.downloadDir = fs::join(dataDir, "updates");
    if (!updates.emit)
        updates.emit = [self](std::string name, std::string value) { self->emitToShell(std::move(name), std::move(value)); };
    app->updates_ = std::make_unique<updater::UpdateService>(std::move(updates));
    if (!app->updates_->SignatureRequired()) log::info("update signing key not configured; updates are checked by digest only");

    app->workspace_ = std::make_unique<WorkspaceService>(*app->settings_);

    // Read and clear the clean-shutdown flag of the previous run.
    bool clean = app->settings_->Get("clean_shutdown").value_or("") == "true";
    // Deleted at every start, so a run that ends without setting the flag again is taken as
    // unclean by the next one.
    if (auto st = app->settings_->Delete("clean_shutdown"); !st.ok())
        log::warn("failed to clear clean shutdown flag", {{"error", st.error()}});
    if (!clean) log::info("previous shutdown was not clean — workspace restore available");

    return app;
}

std::string TarnelApp::GetVersion() const { return version_; }

std::string TarnelApp::GetDatabasePath() const { return dbPath_; }

bool TarnelApp::IsFirstRun() const
{
    // CreateVault stores this salt, so the answer turns false once a vault is made.
    auto salt = settings_->Get("vault_salt");
    return !salt.ok() || salt->empty();
}

ssh::TrustPolicy TarnelApp::trustPolicy()
{
    ssh::TrustPolicy trust;
    // Read at every connect, so a changed setting applies to the next one.
    trust.policy = [settings = settings_.get()] {
        return ssh::hostKeyPolicyFromSetting(settings->GetDefault("ssh_host_key_policy", "ask"));
    };
    trust.ask = askAboutHostKeys(*questions_);
    return trust;
}

Status TarnelApp::AnswerQuestion(std::string questionID, bool accepted, std::vector<std::string> values)
{
    // Runs on a different thread from the asker, which is blocked in Ask until this call wakes it.
    return questions_->Answer(questionID, accepted, std::move(values));
}

Status TarnelApp::DeleteHostKey(std::string hostname, int port) { return hostKeys_->Delete(hostname, port); }

Result<std::vector<ssh::StoredHostKey>> TarnelApp::ListHostKeys() { return hostKeys_->List(); }

Status TarnelApp::ForgetHostKey(std::string hostname, int port, std::string keyType)
{
    return hostKeys_->DeleteKey(hostname, port, keyType);
}

std::string TarnelApp::GetSessionCWD(std::string sessionID)
{
    auto session = ssh_->GetSession(sessionID);
    return session ? session->cwdTracker.GetCWD() : std::string();
}

// The release store pairs with the acquire loads, so a reader thread that sees the pointer also
// sees the finished object behind it.
void TarnelApp::SetShellApp(bridge::EventSink* shell) { shellApp_.store(shell, std::memory_order_release); }

void TarnelApp::SetFileLauncher(FileLauncher launcher)
{
    MutexLock lock(launcherMu_);
    launcher_ = std::move(launcher);
}

void TarnelApp::sessionOutput(const std::string& sessionID, std::string_view bytes)
{
    // The copilot gets the raw bytes. The page gets Base64, because a chunk may end inside a
    // multi-byte character: "ls" is sent as "bHM=".
    copilot_->FeedOutput(sessionID, bytes);
    lifecycle_->Emit(sessionID, "ssh:data:", base64Encode(bytes));
}

void TarnelApp::sessionCWD(const std::string& sessionID, const std::string& path)
{
    lifecycle_->Emit(sessionID, "ssh:cwd:", path);
}

void TarnelApp::emitToShell(std::string name, std::string value)
{
    // Loaded once, so the pointer tested is the pointer used even if SetShellApp runs in between.
    if (auto* shell = shellApp_.load(std::memory_order_acquire)) shell->emit(std::move(name), std::move(value));
}

} // namespace tarnel::app

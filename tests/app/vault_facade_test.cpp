/*
 * Tests the vault as the rest of the program sees it: creating, locking, unlocking, changing the
 * master password, and where secrets may be left behind. CreateVault() acts by state: it sets up a
 * new vault, re-encrypts the stored secrets when the vault is unlocked, and refuses when one
 * exists but is locked. Some tests call the application object directly; others go through the
 * bridge registry by method name, because the bridge adds its own refusals and handles the
 * arguments itself. The last one searches the process's memory, so each step before it has to wipe
 * or hand over what it held.
 */
#include "app/bindings.h"
#include "app/tarnel_app.h"

#include "base/log.h"
#include "support/eventually.h"
#include "support/keys.h"

#include <gtest/gtest.h>

#include "base/secret.h"
#include "bridge/dispatcher.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace tarnel::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace keygen = testing::keygen;

// A data directory of its own, with the log going to a file.
class VaultFacadeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
        app = TarnelApp::New("0.8.2").value();
    }
    void TearDown() override
    {
        // The app goes first, so that anything it logs while closing still has an open file.
        app.reset();
        log::setOutput(nullptr);
        std::fclose(logFile);
    }
    std::string setting(const std::string& key) { return app->Settings().Get(key).value(); }
    // The arguments are not usable ones: "pem" is no key and credential 1 need not exist. Getting
    // "vault is locked" all the same shows that the lock is checked before the arguments.
    void expectLocked()
    {
        EXPECT_FALSE(app->IsUnlocked());
        EXPECT_FALSE(app->Credentials());
        EXPECT_FALSE(app->Vault());
        EXPECT_EQ(app->ListCredentials().error().message(), "vault is locked");
        EXPECT_EQ(app->CreatePassword("n", "u", "p", "").error().message(), "vault is locked");
        EXPECT_EQ(app->CreateSSHKeyCredential("n", "u", "pem", "").error().message(), "vault is locked");
        EXPECT_EQ(app->DeleteCredential(1).error().message(), "vault is locked");
        EXPECT_EQ(app->UpdateCredential(1, {.password = "p"}).error().message(), "vault is locked");
    }

    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::FILE* logFile = nullptr;
    std::unique_ptr<TarnelApp> app;
};

TEST_F(VaultFacadeTest, LockedUntilCreatedOrUnlockedAndLockedAgainByLock)
{
    expectLocked();
    EXPECT_EQ(app->Unlock("master").error().message(), "vault not set up — call CreateVault first");

    ASSERT_TRUE(app->CreateVault("master").ok());
    EXPECT_TRUE(app->IsUnlocked());
    EXPECT_FALSE(app->IsFirstRun());
    EXPECT_TRUE(std::regex_match(setting("vault_salt"), std::regex("[0-9a-f]{64}")));
    auto cred = app->CreatePassword("web", "admin", "pw-1", "CORP").value();

    app->Lock();
    expectLocked();

    EXPECT_EQ(app->Unlock("Master").error().message(), "incorrect master password");
    expectLocked();

    // A second CreateVault would orphan every secret of the locked vault.
    const std::string salt = setting("vault_salt"), check = setting("vault_check");
    // Refused with nothing written: salt and check value stay, so the old password still unlocks
    // below.
    EXPECT_EQ(app->CreateVault("other").error().message(), "vault already exists; unlock it first");
    EXPECT_EQ(setting("vault_salt"), salt);
    EXPECT_EQ(setting("vault_check"), check);
    expectLocked();

    ASSERT_TRUE(app->Unlock("master").ok());
    EXPECT_TRUE(app->IsUnlocked());
    EXPECT_EQ(app->Credentials()->DecryptPassword(cred.id).value().view(), "pw-1");
    ASSERT_EQ(app->ListCredentials().value().size(), 1u);
    ASSERT_TRUE(app->DeleteCredential(cred.id).ok());
    EXPECT_TRUE(app->ListCredentials().value().empty());
}

TEST_F(VaultFacadeTest, ChangingTheMasterPasswordKeepsEverySecretReadable)
{
    ASSERT_TRUE(app->CreateVault("old master").ok());
    std::string key = testing::makeKey(dir, "k", keygen::opensshECDSA, "key phrase");
    auto password = app->CreatePassword("db", "root", "db password", "").value();
    auto sshKey = app->CreateSSHKeyCredential("ssh", "deploy", key, "key phrase").value();
    // The tokens live in settings, not in credentials, but are encrypted with the vault's key, so
    // a password change has to rewrite them as well.
    ASSERT_TRUE(app->Settings().Set("ai_access_token", app->Vault()->Encrypt("access token").value()).ok());
    ASSERT_TRUE(app->Settings().Set("ai_refresh_token", app->Vault()->Encrypt("").value()).ok()); // stored even when empty

    const std::string oldSalt = setting("vault_salt"), oldToken = setting("ai_access_token");
    // The vault is unlocked, so this is the password change. The new salt and password give a new
    // key, and a value that kept its old ciphertext would no longer decrypt.
    ASSERT_TRUE(app->CreateVault("new master").ok());
    EXPECT_NE(setting("vault_salt"), oldSalt);
    EXPECT_NE(setting("ai_access_token"), oldToken);

    // Asks the app for its store and vault on each run, since Lock() and Unlock() replace them. It
    // runs twice: right after the change, with the key in memory, and again after Unlock() has
    // rebuilt it from the stored settings.
    auto expectReadable = [&] {
        auto store = app->Credentials();
        EXPECT_EQ(store->DecryptPassword(password.id).value().view(), "db password");
        auto back = store->DecryptSSHKey(*sshKey.sshKeyId).value();
        EXPECT_EQ(back.privateKey.view(), key);
        EXPECT_EQ(back.passphrase.view(), "key phrase");
        EXPECT_EQ(app->Vault()->Decrypt(setting("ai_access_token")).value().view(), "access token");
        EXPECT_EQ(app->Vault()->Decrypt(setting("ai_refresh_token")).value().view(), "");
    };
    expectReadable();

    app->Lock();
    EXPECT_EQ(app->Unlock("old master").error().message(), "incorrect master password");
    ASSERT_TRUE(app->Unlock("new master").ok());
    expectReadable();
}

TEST_F(VaultFacadeTest, AReKeyThatCannotReadAValueChangesNothing)
{
    ASSERT_TRUE(app->CreateVault("master").ok());
    auto good = app->CreatePassword("good", "u", "still here", "").value();
    // A value written under some other key.
    ASSERT_TRUE(app->database().exec("INSERT INTO credentials (name, type, encrypted_value) VALUES ('bad', 'password', ?)",
                                     "v1:000000000000000000000000:00000000000000000000000000000000").ok());
    const std::string salt = setting("vault_salt"), stored = app->Settings().Get("vault_check").value();

    // The unreadable row makes the change fail. Whatever was re-encrypted before it is met must be
    // undone, or "good" would be left under a key that the stored salt does not lead to.
    auto changed = app->CreateVault("new master");
    ASSERT_FALSE(changed.ok());
    EXPECT_TRUE(std::regex_match(changed.error().message(), std::regex("re-encrypt credential \\d+: decrypt: .*")))
        << changed.error().message();
    EXPECT_EQ(setting("vault_salt"), salt);
    EXPECT_EQ(setting("vault_check"), stored);
    EXPECT_TRUE(app->IsUnlocked());
    EXPECT_EQ(app->Credentials()->DecryptPassword(good.id).value().view(), "still here");
}

// Mostly for the thread-sanitizer build: calls that read the state while
// Lock and Unlock replace it.
TEST_F(VaultFacadeTest, ReadersSeeTheStateWholeWhileItChanges)
{
    ASSERT_TRUE(app->CreateVault("master").ok());
    std::atomic<bool> stop{false};
    // written counts saved passwords; torn counts failures other than "vault is locked", which
    // would mean that the reader met a half-replaced state.
    std::atomic<int> torn{0}, written{0};
    std::thread reader([&] {
        while (!stop) {
            // Either locked, or a store that works: never half of each.
            auto made = app->CreatePassword("n", "u", "p", "");
            if (made.ok()) ++written;
            else if (made.error().message() != "vault is locked") ++torn;
        }
    });
    // Each round waits for at least one more write before it locks, so three rounds give written
    // >= 3, with rows made before each change of state.
    for (int i = 0; i < 3; ++i) {
        // Let the reader write under this key before it goes.
        const int before = written;
        if (!testing::eventually([&] { return written > before; })) {
            // Leaves the loop rather than the test, so that the reader is still stopped and
            // joined: destroying a joinable std::thread ends the process.
            ADD_FAILURE() << "the reader wrote nothing under key " << i;
            break;
        }
        app->Lock();
        ASSERT_TRUE(app->Unlock("master").ok());
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GE(written, 3);
    auto all = app->ListCredentials().value();
    // The password was the same at each Unlock(), so the last store must read every row. One
    // written under a half-replaced key would fail here.
    for (const auto& c : all) EXPECT_EQ(app->Credentials()->DecryptPassword(c.id).value().view(), "p");
}

TEST_F(VaultFacadeTest, NoSecretReachesTheLogOrTheDatabaseFile)
{
    bridge::Registry registry;
    bindServices(registry, *app);
    const std::string facade = std::string(modulePath) + "internal/app.TarnelApp.";
    // Calls go by name through the registry, so that what the bridge does with arguments and
    // replies is covered too.
    auto call = [&](const std::string& op, bridge::json args) { return registry.invoke(facade + op, args); };

    std::string key = testing::makeKey(dir, "k", keygen::opensshEd25519, "phrase-Q7xv");
    std::vector<std::string> secrets = {"master-K3yq", "master-Z9wp", "password-H4nt", "password-N6ve", "phrase-Q7xv",
                                        "token-A8mm", "token-R2ee"};
    // Every Base64 line of the private key.
    std::istringstream lines(key);
    // The marker lines around a key are no secret, so only the lines between them are searched
    // for.
    for (std::string line; std::getline(lines, line);)
        if (line.find("-----") == std::string::npos) secrets.push_back(line);

    EXPECT_FALSE(call("ListCredentials", bridge::json::array()).ok);
    ASSERT_TRUE(call("CreateVault", {"master-K3yq"}).ok);
    auto created = call("CreatePassword", {"n", "u", "password-H4nt", ""});
    ASSERT_TRUE(created.ok);
    auto updated = call("UpdateCredential", {bridge::json::parse(created.text)["id"], {{"password", "password-N6ve"}}});
    ASSERT_TRUE(updated.ok) << updated.text;
    auto sshCred = call("CreateSSHKeyCredential", {"k", "u", key, "phrase-Q7xv"});
    ASSERT_TRUE(sshCred.ok) << sshCred.text;
    EXPECT_FALSE(call("CreateSSHKeyCredential", {"k", "u", key, "phrase-wrong"}).ok);
    // Set directly, because the window's own Set is refused for these two keys.
    ASSERT_TRUE(app->Settings().Set("ai_access_token", app->Vault()->Encrypt("token-A8mm").value()).ok());
    ASSERT_TRUE(app->Settings().Set("ai_refresh_token", app->Vault()->Encrypt("token-R2ee").value()).ok());
    ASSERT_TRUE(call("Lock", bridge::json::array()).ok);
    EXPECT_FALSE(call("Unlock", {"master-Z9wp"}).ok);
    ASSERT_TRUE(call("Unlock", {"master-K3yq"}).ok);
    ASSERT_TRUE(call("CreateVault", {"master-Z9wp"}).ok); // the password change
    EXPECT_EQ(call("IsUnlocked", bridge::json::array()).text, "true");
    auto listed = call("ListCredentials", bridge::json::array());
    ASSERT_TRUE(listed.ok);
    for (const auto& s : secrets) EXPECT_EQ(listed.text.find(s), std::string::npos) << s;

    // Lines still in logFile's buffer would otherwise be missed by the search.
    std::fflush(logFile);
    const std::string dbPath = dir / "Tarnel/tarnel.db";
    for (const std::string& file : {dir / "log.txt", dbPath, dbPath + "-wal", dbPath + "-shm"}) {
        std::string content = testing::readFile(file);
        for (const auto& s : secrets) EXPECT_EQ(content.find(s), std::string::npos) << s << " in " << file;
    }
    // Shows that the log was captured at all; an empty file would pass the search above.
    EXPECT_NE(testing::readFile(dir / "log.txt").find("vault unlocked successfully"), std::string::npos);
}

TEST_F(VaultFacadeTest, TheWindowCannotChangeTheVaultsOrTheCopilotsSettings)
{
    bridge::Registry registry;
    bindServices(registry, *app);
    const std::string settings = std::string(modulePath) + "internal/settings.SettingsService.";
    ASSERT_TRUE(app->CreateVault("master").ok());
    ASSERT_TRUE(app->Settings().Set("ai_access_token", "sealed").ok()); // the program's own code still may

    // ai_refresh_token and ai_token_expires_at were never stored here, so the refusal goes by the
    // key's name and not by whether it has a value.
    for (const std::string key : {"vault_salt", "vault_check", "ai_access_token", "ai_refresh_token", "ai_token_expires_at"}) {
        const std::string before = setting(key);
        auto deleted = registry.invoke(settings + "Delete", {key});
        EXPECT_FALSE(deleted.ok) << key;
        EXPECT_NE(deleted.text.find("cannot be changed from the window"), std::string::npos) << deleted.text;
        EXPECT_FALSE(registry.invoke(settings + "Set", {key, "x"}).ok) << key;
        EXPECT_EQ(setting(key), before) << key;
    }
    // ...so the vault cannot be replaced by deleting its check value first.
    app->Lock();
    // The check value is still there, so CreateVault() sees an existing, locked vault and refuses.
    EXPECT_FALSE(app->CreateVault("intruder").ok());
    ASSERT_TRUE(app->Unlock("master").ok());

    // An ordinary setting still goes through, so the refusals above are not the bridge rejecting
    // every call.
    EXPECT_TRUE(registry.invoke(settings + "Set", {"font_size", "16"}).ok);
    EXPECT_TRUE(registry.invoke(settings + "Delete", {"font_size"}).ok);
}

// The places in this process's writable memory, the main thread's stack aside
// (the test's own copy lives there), that hold text: live or freed heap, other
// threads' arenas and stacks.
std::vector<std::string> foundInMemory(std::string_view text)
{
    // The caller must keep text itself on the main thread's stack, or the search would find that
    // very copy. A mapping is listed once, however many copies it holds.
    std::vector<std::string> found;
    std::ifstream maps("/proc/self/maps");
    // A line reads like "1000-3000 rw-p 0 00:00 0 [heap]": the range in hex with its end excluded,
    // here 0x2000 or 8192 bytes, then permissions, offset, device, inode and an optional path.
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, path);
        // Kept are the readable and writable mappings without a path, and the main heap. Mapped
        // files, libraries and [stack] are passed over.
        if (perms.substr(0, 2) != "rw" || (!path.empty() && path != "[heap]")) continue;
        auto dash = range.find('-');
        auto* from = reinterpret_cast<const char*>(std::stoull(range.substr(0, dash), nullptr, 16));
        auto* to = reinterpret_cast<const char*>(std::stoull(range.substr(dash + 1), nullptr, 16));
        // memmem() takes lengths, so zero bytes in the range do not end the search.
        if (::memmem(from, static_cast<std::size_t>(to - from), text.data(), text.size()))
            found.push_back(path.empty() ? range : path);
    }
    return found;
}

TEST_F(VaultFacadeTest, NoCopyOfTheMasterPasswordOutlivesTheCallThatCarriedIt)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their shadow memory is terabytes of mappings, and reading freed memory is
    // exactly what they report.
    GTEST_SKIP() << "reads the whole heap, freed parts included";
#endif
    bridge::Registry registry;
    bindServices(registry, *app);
    // Short, as many are: short texts are copied, not handed over, when moved.
    char secret[] = {'K', 'q', '8', '3', '-', 'z', 'T', '9', 'w', '-', 'p', 'X', 0};
    const std::string_view password(secret);
    ASSERT_TRUE(app->CreateVault(std::string(password)).ok());
    // Locked again so that the Unlock() below has to work from the password it is sent.
    app->Lock();

    // As the shell passes it on, which wipes its own text after parsing.
    std::string request;
    // Room for the whole text at once. If the string grew while holding the password, the old
    // buffer would be freed with a copy in it that secureWipe() cannot reach.
    request.reserve(256);
    request += R"({"id":1,"name":")";
    request += std::string(modulePath) + "internal/app.TarnelApp.Unlock";
    request += R"(","args":[")";
    request += password;
    request += R"("]})";
    bridge::json parsed = bridge::Dispatcher::parseRequest(request);
    secureWipe(request);
    {
        bridge::Dispatcher dispatcher(registry);
        std::promise<bridge::Reply> reply;
        // Moved, so that the parsed copy of the password goes to the dispatcher and none stays
        // behind in parsed.
        dispatcher.submit(std::move(parsed), [&](bridge::Reply r) { reply.set_value(std::move(r)); });
        ASSERT_TRUE(reply.get_future().get().ok);
    }
    EXPECT_TRUE(app->IsUnlocked());
    EXPECT_EQ(foundInMemory(password), std::vector<std::string>{});
    // Last, because password is a view of this array and the search above still needs it.
    secureWipe(secret, sizeof secret);
}

} // namespace
} // namespace tarnel::app

// What the database files keep of secrets that are gone, and what a full disk
// does to a save and to a password change.

#include "app/tarnel_app.h"

#include "base/log.h"
#include "support/keys.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tarnel::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace keygen = testing::keygen;

// The first column of the first row as text: value() needs the query itself to succeed, and
// value_or() turns a query without a row into an empty text.
std::string column(TarnelApp& app, const std::string& sql)
{
    return app.database().queryOne(sql, [](db::Statement& s) { return s.text(0); }).value().value_or("");
}

// Each of texts that any of the database's files still holds.
std::vector<std::string> leftIn(const std::string& dbPath, const std::vector<std::string>& texts)
{
    // A text found in two files is listed twice, so an empty list means that none of the texts is
    // in any file. The texts must not be empty, since find() matches an empty one everywhere.
    std::vector<std::string> found;
    // SQLite in WAL mode keeps recent page changes in -wal, so a value can linger there after the
    // main file has lost it.
    for (const std::string& file : {dbPath, dbPath + "-wal", dbPath + "-shm"}) {
        std::string content = testing::readFile(file);
        for (const auto& t : texts)
            if (content.find(t) != std::string::npos) found.push_back(t + " in " + file);
    }
    return found;
}

class StoredSecretsTest : public ::testing::Test {
protected:
    void SetUp() override { app = TarnelApp::New("1.0.0").value(); }

    // Order matters: appdata must point at dir before SetUp() calls New(), and app, declared after
    // both, is destroyed before them.
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::unique_ptr<TarnelApp> app;
    const std::string dbPath = dir / "Tarnel/tarnel.db";
};

TEST_F(StoredSecretsTest, DeletedAndReplacedSecretsLeaveNoBytesInTheFiles)
{
    ASSERT_TRUE(app->CreateVault("old master").ok());
    std::string key = testing::makeKey(dir, "k", keygen::opensshEd25519, "phrase");
    auto sshCred = app->CreateSSHKeyCredential("ssh", "deploy", key, "phrase").value();
    auto password = app->CreatePassword("db", "root", "db password", "").value();
    const std::string keyID = std::to_string(*sshCred.sshKeyId);
    const std::vector<std::string> keyCiphertexts = {
        column(*app, "SELECT encrypted_private_key FROM ssh_keys WHERE id = " + keyID),
        column(*app, "SELECT passphrase_encrypted FROM ssh_keys WHERE id = " + keyID),
    };
    // Without a hit here, the empty list after the delete would prove nothing.
    ASSERT_TRUE(leftIn(dbPath, keyCiphertexts).size() > 0); // they are there to begin with

    // No other credential uses the key, so its ssh_keys row has to go too. The files are searched
    // while the app is still open, so closing the database cannot be what clears them.
    ASSERT_TRUE(app->DeleteCredential(sshCred.id).ok());
    EXPECT_EQ(column(*app, "SELECT count(*) FROM ssh_keys"), "0");
    EXPECT_EQ(leftIn(dbPath, keyCiphertexts), std::vector<std::string>{});

    // A key that two credentials share stays until the last of them goes.
    auto shared = app->Credentials()->CreateSSHKey("shared", key, "phrase").value();
    // Written by SQL so that both rows carry the one key id. The key count then goes 1, 1, 0: as
    // inserted, after the first delete, after the second.
    for (const char* name : {"a", "b"})
        ASSERT_TRUE(app->database().exec("INSERT INTO credentials (name, type, ssh_key_id) VALUES (?, 'ssh_key', ?)", name,
                                         shared.id).ok());
    auto ids = app->database().query("SELECT id FROM credentials WHERE ssh_key_id IS NOT NULL",
                                     [](db::Statement& s) { return s.int64(0); }).value();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(app->DeleteCredential(ids[0]).ok());
    EXPECT_EQ(column(*app, "SELECT count(*) FROM ssh_keys"), "1");
    ASSERT_TRUE(app->DeleteCredential(ids[1]).ok());
    EXPECT_EQ(column(*app, "SELECT count(*) FROM ssh_keys"), "0");

    // Read before the change, because afterwards these queries would return the new salt, check
    // value and ciphertext.
    const std::vector<std::string> before = {
        column(*app, "SELECT value FROM settings WHERE key = 'vault_salt'"),
        column(*app, "SELECT value FROM settings WHERE key = 'vault_check'"),
        column(*app, "SELECT encrypted_value FROM credentials WHERE id = " + std::to_string(password.id)),
    };
    ASSERT_TRUE(app->CreateVault("new master").ok()); // the password change
    EXPECT_EQ(leftIn(dbPath, before), std::vector<std::string>{});
    EXPECT_EQ(app->Credentials()->DecryptPassword(password.id).value().view(), "db password");
}

// A tmpfs of its own that the test fills to the last byte.
class FullDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mount must come before New() so that the database is created on the 2 MB file
        // system. GTEST_SKIP() returns from here, and TearDown() still runs, with app null and
        // mounted false.
        if (::mount("tarnel-test", dir.path().c_str(), "tmpfs", 0, "size=2m") != 0)
            GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
        mounted = true;
        app = TarnelApp::New("1.0.0").value();
    }
    void TearDown() override
    {
        // Closes the database while its file system is still mounted; left to the destructor, that
        // would happen after the unmount.
        app.reset();
        if (mounted) ::umount2(dir.path().c_str(), MNT_DETACH);
    }
    void fill()
    {
        int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string block(4096, 'x');
        // Whole blocks until one no longer fits, then single bytes for what is left. A short write
        // returns more than 0 and goes round again.
        while (::write(fd, block.data(), block.size()) > 0) {}
        while (::write(fd, "x", 1) > 0) {}
        ::close(fd);
    }
    void unfill() { std::remove((dir / "filler").c_str()); }

    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    bool mounted = false;
    std::unique_ptr<TarnelApp> app;
};

TEST_F(FullDiskTest, ASaveAndAPasswordChangeFailClearlyAndChangeNothing)
{
    ASSERT_TRUE(app->CreateVault("master").ok());
    auto password = app->CreatePassword("db", "root", "db password", "").value();
    connections::CreateConnectionInput in{.Name = "web", .Hostname = "web.example", .Port = 22, .Protocol = "ssh"};
    ASSERT_TRUE(app->Connections().CreateConnection(in).ok());
    const std::string salt = column(*app, "SELECT value FROM settings WHERE key = 'vault_salt'");

    fill();
    in.Name = "big";
    in.Notes = std::string(64 * 1024, 'n'); // more than any slack the files have
    auto saved = app->Connections().CreateConnection(in);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message().find("the disk is full"), std::string::npos) << saved.error().message();
    auto changed = app->CreateVault("new master");
    ASSERT_FALSE(changed.ok());
    EXPECT_NE(changed.error().message().find("the disk is full"), std::string::npos) << changed.error().message();
    unfill();

    EXPECT_EQ(app->Connections().ListConnections().value().size(), 1u);
    EXPECT_EQ(column(*app, "SELECT value FROM settings WHERE key = 'vault_salt'"), salt);
    // Unlocking afresh makes the check below depend on the stored salt and check value, not on a
    // key still held in memory.
    app->Lock();
    ASSERT_TRUE(app->Unlock("master").ok());
    EXPECT_EQ(app->Credentials()->DecryptPassword(password.id).value().view(), "db password");
    EXPECT_EQ(column(*app, "PRAGMA integrity_check"), "ok");
    // The same input that failed now saves, so the lack of space was what stopped it.
    EXPECT_TRUE(app->Connections().CreateConnection(in).ok());
}

} // namespace
} // namespace tarnel::app

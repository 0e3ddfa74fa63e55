#include "db/database.h"
#include "db/migrate.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace tarnel::db {
namespace {

using testing::TempDir;

std::shared_ptr<Database> openMigrated(const TempDir& dir)
{
    auto db = Database::Open(dir / "data/tarnel.db");
    EXPECT_TRUE(db.ok()) << db.error().message();
    auto st = Migrate(**db);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return *db;
}

std::vector<std::string> tables(Database& db)
{
    return db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name",
                 [](Statement& s) { return s.text(0); })
        .value();
}

TEST(Database, OpenCreatesAPrivateDirectoryAndRunsInWalMode)
{
    TempDir dir;
    auto db = Database::Open(dir / "a/b/tarnel.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto mode = (*db)->queryOne("PRAGMA journal_mode", [](Statement& s) { return s.text(0); });
    EXPECT_EQ(mode.value(), std::optional<std::string>("wal"));
}

TEST(Database, EveryPooledConnectionHasForeignKeysAndTheBusyTimeout)
{
    TempDir dir;
    auto db = openMigrated(dir);
    // Hold one connection while asking on others, so the pool must open more.
    db->with([&](Connection& first) -> Status {
        for (int i = 0; i < 3; ++i) {
            std::thread([&] {
                db->with([&](Connection& other) -> Status {
                    EXPECT_NE(&other, &first);
                    auto fk = other.prepare("PRAGMA foreign_keys").value();
                    EXPECT_TRUE(fk.step().value());
                    EXPECT_EQ(fk.int64(0), 1);
                    auto busy = other.prepare("PRAGMA busy_timeout").value();
                    EXPECT_TRUE(busy.step().value());
                    EXPECT_EQ(busy.int64(0), 5000);
                    return ok();
                }).ok();
            }).join();
        }
        return ok();
    }).ok();
}

TEST(Database, OpenFailsWhenTheDirectoryCannotBeMade)
{
    TempDir dir;
    std::FILE* f = std::fopen((dir / "file").c_str(), "w");
    std::fclose(f);
    auto db = Database::Open(dir / "file/sub/tarnel.db");
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message().rfind("create db directory: ", 0), 0u) << db.error().message();
}

TEST(Migrate, CreatesEveryTableAndIsHarmlessToRunAgain)
{
    TempDir dir;
    auto db = openMigrated(dir);
    const std::vector<std::string> expected = {"connection_history", "connections", "conversation_cache_tokens",
        "conversations", "copilot_audit", "credentials", "groups", "host_keys", "settings", "ssh_keys", "themes"};
    EXPECT_EQ(tables(*db), expected);

    ASSERT_TRUE(db->exec("INSERT INTO settings (key, value) VALUES ('k', 'v')").ok());
    ASSERT_TRUE(Migrate(*db).ok());
    EXPECT_EQ(tables(*db), expected);
    EXPECT_EQ(db->queryOne("SELECT count(*) FROM settings", [](Statement& s) { return s.int64(0); }).value(), 1);
}

TEST(Migrate, RunsScriptsInByteOrderAndStopsAtTheFirstFailure)
{
    TempDir dir;
    auto db = Database::Open(dir / "tarnel.db").value();
    const EmbeddedFile scripts[] = {
        {"003_c.sql", "CREATE TABLE c (x);"},
        {"001_a.sql", "CREATE TABLE a (x);"},
        {"002_b.sql", "CREATE TABLE a (x);"}, // a exists: fails
    };
    auto st = Migrate(*db, scripts);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "execute migration 002_b.sql: table a already exists");
    EXPECT_EQ(tables(*db), std::vector<std::string>{"a"});
}

TEST(Schema, ConstraintsAndReferencesBehaveAsDeclared)
{
    TempDir dir;
    auto db = openMigrated(dir);
    auto count = [&](const char* sql) { return db->queryOne(sql, [](Statement& s) { return s.int64(0); }).value().value(); };
    ASSERT_TRUE(db->exec("INSERT INTO groups (name) VALUES ('parent')").ok());
    ASSERT_TRUE(db->exec("INSERT INTO groups (name, parent_id) VALUES ('child', 1)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO ssh_keys (name, encrypted_private_key) VALUES ('k', 'v1:x')").ok());
    ASSERT_TRUE(db->exec("INSERT INTO credentials (name, type, ssh_key_id) VALUES ('c', 'ssh_key', 1)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO connections (name, hostname, protocol, group_id, credential_id) VALUES ('web', 'h', 'ssh', 1, 1)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO connection_history (connection_id, protocol) VALUES (1, 'ssh')").ok());

    EXPECT_EQ(count("SELECT port FROM connections"), 22);
    EXPECT_EQ(db->queryOne("SELECT tags || options FROM connections", [](Statement& s) { return s.text(0); }).value(), "[]{}");

    auto badType = db->exec("INSERT INTO credentials (name, type) VALUES ('x', 'token')");
    ASSERT_FALSE(badType.ok());
    EXPECT_NE(badType.error().message().find("CHECK constraint failed"), std::string::npos);
    EXPECT_FALSE(db->exec("INSERT INTO connections (name, hostname, protocol) VALUES ('x', 'h', 'vnc')").ok());
    EXPECT_FALSE(db->exec("INSERT INTO connections (name, hostname, protocol, group_id) VALUES ('x', 'h', 'ssh', 99)").ok());

    ASSERT_TRUE(db->exec("DELETE FROM groups WHERE id = 1").ok());
    EXPECT_EQ(count("SELECT count(*) FROM groups WHERE parent_id IS NULL AND name = 'child'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE group_id IS NULL"), 1);
    ASSERT_TRUE(db->exec("DELETE FROM ssh_keys").ok());
    EXPECT_EQ(count("SELECT count(*) FROM credentials WHERE ssh_key_id IS NULL"), 1);
    ASSERT_TRUE(db->exec("DELETE FROM credentials").ok());
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE credential_id IS NULL"), 1);
    ASSERT_TRUE(db->exec("DELETE FROM connections").ok());
    EXPECT_EQ(count("SELECT count(*) FROM connection_history"), 0);
}

TEST(Database, AFailedTransactionLeavesNothingBehind)
{
    TempDir dir;
    auto db = openMigrated(dir);
    Status st = db->transaction([](Connection& c) -> Status {
        TRY_STATUS(c.run("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "1"));
        return c.run("INSERT INTO settings (key, value) VALUES (?, ?)", "a", "2"); // duplicate key
    });
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(db->queryOne("SELECT count(*) FROM settings", [](Statement& s) { return s.int64(0); }).value(), 0);
}

} // namespace
} // namespace tarnel::db

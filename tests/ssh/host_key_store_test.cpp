/*
 * Runs HostKeyStore against a real migrated database in a temporary directory. Rows go in through
 * plain SQL, so listing, deleting and verifying are checked without relying on the store's own way
 * of writing. The tests then read back through List, directly or as the short strings keys()
 * builds, and use Verify to see what a deletion means for the next connection. The last test drops
 * the table to see how a database error is reported.
 */
#include "ssh/host_key_store.h"

#include "db/migrate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarnel::ssh {
namespace {

class HostKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        // The migration creates the host_keys table that add() writes to, so it has to run before
        // any test body.
        ASSERT_TRUE(db::Migrate(*db).ok());
        store = std::make_unique<HostKeyStore>(db);
    }
    // Rows written as the connect flows and the importer leave them.
    void add(const std::string& host, int port, const std::string& type, const std::string& fingerprint,
        const char* firstSeen = nullptr)
    {
        // Without firstSeen the column is left out of the insert, and the database fills in the
        // time itself.
        auto st = firstSeen
            ? db->exec("INSERT INTO host_keys (hostname, port, key_type, fingerprint, raw_key, first_seen) "
                       "VALUES (?, ?, ?, ?, 'raw', ?)", host, port, type, fingerprint, firstSeen)
            : db->exec("INSERT INTO host_keys (hostname, port, key_type, fingerprint, raw_key) VALUES (?, ?, ?, ?, 'raw')",
                  host, port, type, fingerprint);
        // A failed ASSERT returns from add() only; the calling test goes on, marked as failed.
        ASSERT_TRUE(st.ok()) << st.error().message();
    }
    // Gives each row as "host:port type" in the order List returned it. It uses EXPECT and an
    // early return because ASSERT needs a function that returns void.
    std::vector<std::string> keys()
    {
        std::vector<std::string> out;
        auto listed = store->List();
        EXPECT_TRUE(listed.ok()) << listed.error().message();
        if (!listed.ok()) return out;
        for (const auto& k : *listed) out.push_back(k.hostname + ":" + std::to_string(k.port) + " " + k.keyType);
        return out;
    }

    // Declared first and so destroyed last, after the fixture's handles on the database file
    // inside it.
    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<HostKeyStore> store;
};

TEST_F(HostKeyStoreTest, ListIsEmptyWithNoKeys)
{
    auto listed = store->List();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_TRUE(listed->empty());
}

TEST_F(HostKeyStoreTest, ListHasEveryKeyAndCertificateByHostPortAndType)
{
    add("web.example", 22, "ssh-rsa", "SHA256:rsa");
    add("db.example", 2222, "ssh-ed25519", "SHA256:ed");
    add("web.example", 22, "ecdsa-sha2-nistp256", "SHA256:ecdsa");
    add("db.example", 22, "ssh-ed25519", "SHA256:ed22", "2024-03-05 14:07:09");
    add("desk.example", 3389, "rdp-x509-sha256", "ab:cd:ef");

    // The rows were added in another order, so this order comes from List: host first, then port,
    // then key type, with ecdsa-sha2-nistp256 before ssh-rsa on web.example:22.
    EXPECT_EQ(keys(), (std::vector<std::string>{"db.example:22 ssh-ed25519", "db.example:2222 ssh-ed25519",
                          "desk.example:3389 rdp-x509-sha256", "web.example:22 ecdsa-sha2-nistp256",
                          "web.example:22 ssh-rsa"}));

    auto listed = store->List().value();
    const auto& first = listed.front();
    EXPECT_EQ(first.fingerprint, "SHA256:ed22");
    // Stored as "2024-03-05 14:07:09"; List puts a T in place of the space and a Z at the end.
    EXPECT_EQ(first.firstSeen, "2024-03-05T14:07:09Z");
    // A row stamped by the database on insert reads the same way.
    EXPECT_TRUE(std::regex_match(listed.back().firstSeen, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << listed.back().firstSeen;

    // What the page receives: no raw key.
    EXPECT_EQ(nlohmann::json(first).dump(),
        R"({"fingerprint":"SHA256:ed22","firstSeen":"2024-03-05T14:07:09Z","hostname":"db.example","keyType":"ssh-ed25519","port":22})");
}

TEST_F(HostKeyStoreTest, DeleteKeyForgetsOnlyThatKeyOfThatHostAndPort)
{
    add("web.example", 22, "ssh-ed25519", "SHA256:a");
    add("web.example", 22, "ssh-rsa", "SHA256:b");
    add("web.example", 2222, "ssh-ed25519", "SHA256:c");
    add("other.example", 22, "ssh-ed25519", "SHA256:d");

    // The rows left differ from the deleted one in just one part each: the key type, the port or
    // the host.
    ASSERT_TRUE(store->DeleteKey("web.example", 22, "ssh-ed25519").ok());
    EXPECT_EQ(keys(), (std::vector<std::string>{"other.example:22 ssh-ed25519", "web.example:22 ssh-rsa",
                          "web.example:2222 ssh-ed25519"}));
    // The RSA key still speaks for the host: an Ed25519 key is a changed key,
    // not a new host, until that one goes too.
    EXPECT_EQ(store->Verify("web.example", 22, "ssh-ed25519", "SHA256:a").value(), HostKeyChanged);
    // The other spelling of the host has to find the same row. With it gone, port 22 has no key
    // left, and the key still stored for port 2222 does not make this one a changed key.
    ASSERT_TRUE(store->DeleteKey("WEB.example", 22, "ssh-rsa").ok());
    EXPECT_EQ(store->Verify("web.example", 22, "ssh-ed25519", "SHA256:a").value(), HostKeyNew);

    // Forgetting what is not there (twice, or never stored) changes nothing.
    ASSERT_TRUE(store->DeleteKey("web.example", 22, "ssh-ed25519").ok());
    ASSERT_TRUE(store->DeleteKey("nowhere.example", 22, "ssh-rsa").ok());
    // Four rows added and two deleted leave other.example:22 and web.example:2222.
    EXPECT_EQ(keys().size(), 2u);
}

TEST_F(HostKeyStoreTest, DatabaseFailuresSayWhatFailed)
{
    // With the table gone both statements fail, and each message is the name of the operation
    // followed by the database's own text.
    ASSERT_TRUE(db->exec("DROP TABLE host_keys").ok());
    auto listed = store->List();
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), "list host keys: no such table: host_keys");
    auto deleted = store->DeleteKey("h", 22, "ssh-rsa");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message(), "delete host key: no such table: host_keys");
}

} // namespace
} // namespace tarnel::ssh

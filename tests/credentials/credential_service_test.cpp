#include "credentials/credential_service.h"

#include "bridge/convert.h"
#include "db/migrate.h"
#include "support/keys.h"

#include <gtest/gtest.h>

#include <regex>

namespace tarnel::credentials {
namespace {

namespace keygen = testing::keygen;

class CredentialServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        auto salt = vault::GenerateSalt().value(); // any 32 bytes do as a key here
        store = std::make_unique<CredentialService>(db, vault::VaultService::FromKey(std::span<const std::uint8_t, 32>(salt.data(), 32)));
    }
    std::int64_t count(const std::string& table)
    {
        return db->queryOne("SELECT count(*) FROM " + table, [](db::Statement& s) { return s.int64(0); }).value().value();
    }
    std::optional<std::string> column(const std::string& sql, std::int64_t id)
    {
        return db->queryOne(sql, [](db::Statement& s) { return s.optText(0); }, id).value().value();
    }

    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<CredentialService> store;
};

const std::regex rfc3339Z(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
const std::regex vaultText("v1:[0-9a-f]{24}:[0-9a-f]+");

TEST_F(CredentialServiceTest, APasswordIsStoredEncryptedAndComesBack)
{
    EXPECT_TRUE(store->ListCredentials().value().empty());
    auto cred = store->CreatePassword("db admin", "root", "s3cret pa55", "");
    ASSERT_TRUE(cred.ok()) << cred.error().message();
    EXPECT_EQ(cred->type, "password");
    EXPECT_EQ(cred->domain, "");
    EXPECT_FALSE(cred->sshKeyId);
    EXPECT_TRUE(std::regex_match(cred->createdAt, rfc3339Z)) << cred->createdAt;

    auto stored = column("SELECT encrypted_value FROM credentials WHERE id = ?", cred->id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(std::regex_match(*stored, vaultText)) << *stored;
    EXPECT_EQ(store->DecryptPassword(cred->id).value().view(), "s3cret pa55");

    // The record the page receives, with no secret in it.
    auto json = bridge::toJson(cred.value());
    std::vector<std::string> keys;
    for (auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "domain", "id", "name", "sshKeyId", "type", "updatedAt", "username"}));
    EXPECT_TRUE(json["sshKeyId"].is_null());
}

TEST_F(CredentialServiceTest, AnSSHKeyCredentialKeepsTheKeyAndItsPassphraseEncrypted)
{
    std::string clear = testing::makeKey(dir, "clear", keygen::opensshEd25519);
    std::string locked = testing::makeKey(dir, "locked", keygen::opensshEd25519, "open sesame");
    ASSERT_FALSE(clear.empty());
    ASSERT_FALSE(locked.empty());

    auto a = store->CreateSSHKeyCredential("laptop", "alice", clear, "");
    ASSERT_TRUE(a.ok()) << a.error().message();
    auto b = store->CreateSSHKeyCredential("backup", "bob", locked, "open sesame");
    ASSERT_TRUE(b.ok()) << b.error().message();

    auto keys = store->ListSSHKeys().value(); // by name: backup, laptop
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(b->sshKeyId, keys[0].id);
    EXPECT_EQ(a->sshKeyId, keys[1].id);
    EXPECT_EQ(keys[1].keyType, "ed25519");
    EXPECT_EQ(keys[0].keyType, "unknown"); // encrypted: not detectable without the passphrase
    for (const auto& k : keys) {
        EXPECT_EQ(k.fingerprint.rfind("SHA256:", 0), 0u);
        EXPECT_EQ(k.publicKey.rfind("ssh-ed25519 AAAA", 0), 0u);
        EXPECT_EQ(k.publicKey.back(), '\n');
    }
    EXPECT_FALSE(column("SELECT passphrase_encrypted FROM ssh_keys WHERE id = ?", keys[1].id));
    EXPECT_TRUE(std::regex_match(column("SELECT passphrase_encrypted FROM ssh_keys WHERE id = ?", keys[0].id).value(), vaultText));

    auto back = store->DecryptSSHKey(*b->sshKeyId).value();
    EXPECT_EQ(back.privateKey.view(), locked);
    EXPECT_EQ(back.passphrase.view(), "open sesame");
    EXPECT_TRUE(store->DecryptSSHKey(*a->sshKeyId).value().passphrase.empty());

    auto listed = store->ListCredentials().value();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, "backup");
    EXPECT_EQ(listed[1].type, "ssh_key");
    EXPECT_EQ(listed[1].domain, "");

    // A password read of an SSH key credential finds no password row.
    auto wrong = store->DecryptPassword(a->id);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message(), "get encrypted password: no rows in result set");
}

TEST_F(CredentialServiceTest, AKeyThatDoesNotParseStoresNothing)
{
    std::string locked = testing::makeKey(dir, "locked", keygen::pkcs1RSAEncrypted, "right");
    for (std::string passphrase : {"", "wrong"}) {
        SCOPED_TRACE(passphrase);
        auto cred = store->CreateSSHKeyCredential("k", "u", locked, passphrase);
        ASSERT_FALSE(cred.ok());
        EXPECT_EQ(cred.error().message().rfind("parse private key: ", 0), 0u) << cred.error().message();
    }
    auto none = store->CreateSSHKeyCredential("k", "u", "no key here", "");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "parse private key: no PEM block found");
    EXPECT_EQ(count("ssh_keys"), 0);
    EXPECT_EQ(count("credentials"), 0);
}

TEST_F(CredentialServiceTest, AFailedCredentialInsertRemovesTheKeyAgain)
{
    std::string key = testing::makeKey(dir, "k", keygen::opensshEd25519);
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse_keys BEFORE INSERT ON credentials WHEN NEW.type = 'ssh_key' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
                    .ok());
    auto cred = store->CreateSSHKeyCredential("k", "u", key, "");
    ASSERT_FALSE(cred.ok());
    EXPECT_EQ(cred.error().message(), "insert ssh_key credential: refused by test");
    EXPECT_EQ(count("ssh_keys"), 0);
}

TEST_F(CredentialServiceTest, ACredentialTakesItsKeyAlongButAKeyLeavesTheCredential)
{
    std::string key = testing::makeKey(dir, "k", keygen::sec1);
    auto cred = store->CreateSSHKeyCredential("k", "u", key, "").value();
    ASSERT_TRUE(store->DeleteCredential(cred.id).ok());
    ASSERT_TRUE(store->DeleteCredential(cred.id).ok()); // already gone: still fine
    EXPECT_EQ(count("ssh_keys"), 0);

    auto again = store->CreateSSHKeyCredential("k2", "u", key, "").value();
    ASSERT_TRUE(store->DeleteSSHKey(*again.sshKeyId).ok());
    auto kept = store->GetCredential(again.id).value();
    EXPECT_FALSE(kept.sshKeyId);

    auto missing = store->GetCredential(999);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "get credential: no rows in result set");
}

TEST_F(CredentialServiceTest, AnUpdateChangesWhatItNamesAndKeepsTheRest)
{
    auto cred = store->CreatePassword("web", "admin", "old pass", "CORP").value();
    const auto cipherBefore = column("SELECT encrypted_value FROM credentials WHERE id = ?", cred.id);

    // Names only: the password stays, ciphertext and all.
    auto renamed = store->UpdateCredential(cred.id, {.name = "web prod", .username = "root"});
    ASSERT_TRUE(renamed.ok()) << renamed.error().message();
    EXPECT_EQ(renamed->name, "web prod");
    EXPECT_EQ(renamed->username, "root");
    EXPECT_EQ(renamed->domain, "CORP");
    EXPECT_EQ(column("SELECT encrypted_value FROM credentials WHERE id = ?", cred.id), cipherBefore);
    EXPECT_EQ(store->DecryptPassword(cred.id).value().view(), "old pass");

    // A new password is encrypted afresh; an empty domain is a value, not "leave it".
    auto changed = store->UpdateCredential(cred.id, {.domain = "", .password = "new pass"});
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    EXPECT_EQ(changed->name, "web prod");
    EXPECT_EQ(changed->domain, "");
    auto cipherAfter = column("SELECT encrypted_value FROM credentials WHERE id = ?", cred.id);
    ASSERT_TRUE(cipherAfter);
    EXPECT_TRUE(std::regex_match(*cipherAfter, vaultText)) << *cipherAfter;
    EXPECT_NE(cipherAfter, cipherBefore);
    EXPECT_EQ(store->DecryptPassword(cred.id).value().view(), "new pass");
}

TEST_F(CredentialServiceTest, AnSSHKeyCredentialTakesANewKeyAndItsPassphrase)
{
    std::string first = testing::makeKey(dir, "first", keygen::opensshEd25519);
    std::string second = testing::makeKey(dir, "second", keygen::opensshEd25519, "open sesame");
    auto cred = store->CreateSSHKeyCredential("deploy", "ci", first, "").value();
    const auto before = store->ListSSHKeys().value().at(0);

    auto wrongPhrase = store->UpdateCredential(cred.id, {.privateKey = second, .passphrase = "wrong"});
    ASSERT_FALSE(wrongPhrase.ok());
    EXPECT_EQ(wrongPhrase.error().message().rfind("parse private key: ", 0), 0u) << wrongPhrase.error().message();
    EXPECT_EQ(store->DecryptSSHKey(*cred.sshKeyId).value().privateKey.view(), first);

    auto updated = store->UpdateCredential(cred.id, {.name = "deploy 2", .privateKey = second, .passphrase = "open sesame"});
    ASSERT_TRUE(updated.ok()) << updated.error().message();
    EXPECT_EQ(updated->sshKeyId, cred.sshKeyId);
    auto key = store->DecryptSSHKey(*cred.sshKeyId).value();
    EXPECT_EQ(key.privateKey.view(), second);
    EXPECT_EQ(key.passphrase.view(), "open sesame");
    auto after = store->ListSSHKeys().value().at(0);
    EXPECT_EQ(after.name, "deploy 2");
    EXPECT_NE(after.fingerprint, before.fingerprint);
}

TEST_F(CredentialServiceTest, AnUpdateThatCannotApplyChangesNothing)
{
    auto password = store->CreatePassword("web", "admin", "pw", "").value();
    auto key = store->CreateSSHKeyCredential("k", "u", testing::makeKey(dir, "k", keygen::opensshEd25519), "").value();
    struct Case {
        const char* what;
        std::int64_t id;
        UpdateCredentialInput in;
        std::string error;
    } cases[] = {
        {"missing id", 999, {.name = "x"}, "update credential: get credential: no rows in result set"},
        {"empty name", password.id, {.name = ""}, "A credential needs a name."},
        {"password for a key", key.id, {.password = "pw2"}, "This credential holds an SSH key, not a password."},
        {"key for a password", password.id, {.privateKey = "pem"}, "This credential holds a password, not an SSH key."},
        {"passphrase alone", key.id, {.passphrase = "p"}, "A new passphrase needs the key it opens."},
        {"not a key", key.id, {.privateKey = "no key here"}, "parse private key: no PEM block found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = store->UpdateCredential(c.id, c.in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(store->GetCredential(password.id).value().name, "web");
    EXPECT_EQ(store->DecryptPassword(password.id).value().view(), "pw");
    EXPECT_EQ(store->GetCredential(key.id).value().name, "k");
}

TEST(UpdateCredentialInput, MembersLeftOutOrNullStayUnsetAndWrongTypesAreRefused)
{
    auto in = nlohmann::json::parse(R"({"name":"n","username":null,"password":""})").get<UpdateCredentialInput>();
    EXPECT_EQ(in.name, "n");
    EXPECT_FALSE(in.username);
    EXPECT_FALSE(in.domain);
    EXPECT_EQ(in.password, "");
    for (const char* bad : {R"({"password":5})", R"({"name":["x"]})", R"("text")"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)nlohmann::json::parse(bad).get<UpdateCredentialInput>(), nlohmann::json::type_error);
    }
}

} // namespace
} // namespace tarnel::credentials

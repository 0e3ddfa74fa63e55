/*
 * Stores passwords and SSH keys as vault ciphertext in the credentials and ssh_keys tables and
 * decrypts them on request. The create and update paths encrypt before they write, then read the
 * row back by id, so the caller gets the values the database holds. The record queries share two
 * column lists that leave the encrypted columns out; only the two Decrypt methods select those. An
 * SSH key credential spans two rows joined by ssh_key_id, so creating, updating or deleting one
 * has to keep both rows in step.
 */
#include "credentials/credential_service.h"

#include "base/log.h"
#include "base/time_text.h"
#include "credentials/private_key.h"
#include "db/no_rows.h"

namespace tarnel::credentials {
namespace {

// scanCredential and scanSSHKey read by position, so a column added or moved in these lists needs
// the same change in the scan function.
constexpr std::string_view credentialColumns =
    "id, name, username, domain, type, ssh_key_id, created_at, updated_at";
constexpr std::string_view sshKeyColumns = "id, name, key_type, fingerprint, public_key, created_at";

using db::noRows;

// Only ssh_key_id keeps NULL apart from a value, because a password credential has no key. A NULL
// username or domain comes out as an empty text.
Result<Credential> scanCredential(db::Statement& s)
{
    Credential c;
    c.id = s.int64(0);
    c.name = s.text(1);
    c.username = s.text(2);
    c.domain = s.text(3);
    c.type = s.text(4);
    c.sshKeyId = s.optInt64(5);
    c.createdAt = sqliteTimeToRFC3339(s.text(6));
    c.updatedAt = sqliteTimeToRFC3339(s.text(7));
    return c;
}

// Positions follow sshKeyColumns, from 0 for id to 5 for created_at.
Result<SSHKey> scanSSHKey(db::Statement& s)
{
    SSHKey k;
    k.id = s.int64(0);
    k.name = s.text(1);
    k.keyType = s.text(2);
    k.fingerprint = s.text(3);
    k.publicKey = s.text(4);
    k.createdAt = sqliteTimeToRFC3339(s.text(5));
    return k;
}

// All rows of a query, with the three failure phrases of a list operation.
template <typename T, typename Scan>
Result<std::vector<T>> listRows(db::Database& db, const std::string& sql, Scan scan, const char* listPhrase,
                                const char* scanPhrase, const char* iteratePhrase)
{
    return db.with([&](db::Connection& c) -> Result<std::vector<T>> {
        auto stmt = TRY_WRAP(c.prepare(sql), listPhrase);
        // No rows gives an empty vector, not an error. A step or scan that fails discards the rows
        // gathered so far, so a caller never takes a partial list for a whole one.
        std::vector<T> out;
        while (TRY_WRAP(stmt.step(), iteratePhrase)) out.push_back(TRY_WRAP(scan(stmt), scanPhrase));
        return out;
    });
}

} // namespace

Result<Credential> CredentialService::CreatePassword(const std::string& name, const std::string& username,
                                                     std::string_view password, const std::string& domain)
{
    auto encrypted = TRY_WRAP(vault_->Encrypt(password), "encrypt password");
    // The insert and lastInsertId must share one connection: SQLite keeps the last row id per
    // connection, and another one from the pool would report a different insert.
    auto id = TRY_WRAP(db_->with([&](db::Connection& c) -> Result<std::int64_t> {
        TRY_STATUS(c.run("INSERT INTO credentials (name, username, domain, type, encrypted_value) VALUES (?, ?, ?, 'password', ?)",
                         name, username, domain, encrypted));
        return c.lastInsertId();
    }), "insert credential");
    return GetCredential(id);
}

Result<SSHKey> CredentialService::CreateSSHKey(const std::string& name, std::string_view pem, std::string_view passphrase)
{
    // No passphrase is used here, so a protected key is stored with the type "unknown", while its
    // fingerprint and public key still come from parsePrivateKey below.
    std::string keyType = DetectKeyType(pem);
    auto info = TRY_WRAP(parsePrivateKey(pem, passphrase), "parse private key");
    // The whole text is encrypted as it was given, not just the PEM block that was parsed, and
    // DecryptSSHKey hands the same text back.
    auto encryptedKey = TRY_WRAP(vault_->Encrypt(pem), "encrypt private key");
    std::optional<std::string> encryptedPhrase;
    // An empty passphrase is stored as NULL, which DecryptSSHKey turns back into an empty
    // SecretString.
    if (!passphrase.empty()) encryptedPhrase = TRY_WRAP(vault_->Encrypt(passphrase), "encrypt passphrase");

    auto id = TRY_WRAP(db_->with([&](db::Connection& c) -> Result<std::int64_t> {
        TRY_STATUS(c.run("INSERT INTO ssh_keys (name, key_type, fingerprint, public_key, encrypted_private_key, passphrase_encrypted) "
                         "VALUES (?, ?, ?, ?, ?, ?)",
                         name, keyType, info.fingerprint, info.authorizedKey, encryptedKey, encryptedPhrase));
        return c.lastInsertId();
    }), "insert ssh key");
    return TRY_WRAP(getSSHKey(id), "get ssh key");
}

Result<Credential> CredentialService::CreateSSHKeyCredential(const std::string& name, const std::string& username,
                                                             std::string_view pem, std::string_view passphrase)
{
    auto key = TRY(CreateSSHKey(name, pem, passphrase));
    // The result is kept instead of being returned through TRY, because a failure must first
    // remove the key row that CreateSSHKey has already committed.
    auto id = db_->with([&](db::Connection& c) -> Result<std::int64_t> {
        TRY_STATUS(c.run("INSERT INTO credentials (name, username, type, ssh_key_id) VALUES (?, ?, 'ssh_key', ?)", name,
                         username, key.id));
        return c.lastInsertId();
    });
    if (!id.ok()) {
        // The two inserts are not one transaction; this delete is the clean-up.
        (void)DeleteSSHKey(key.id);
        // The caller sees why the insert failed; the outcome of the clean-up is dropped so that it
        // cannot hide that error.
        return wrap("insert ssh_key credential", std::move(id).error());
    }
    return GetCredential(*id);
}

Result<Credential> CredentialService::UpdateCredential(std::int64_t id, const UpdateCredentialInput& in)
{
    // The stored type decides which secrets the input may carry, and the stored key id says which
    // ssh_keys row to change. An unknown id ends here.
    auto current = TRY_WRAP(GetCredential(id), "update credential");
    const bool isKey = current.type == "ssh_key";
    // An absent name keeps the old one, but an empty text is a value that COALESCE would store, so
    // it is refused before anything is written.
    if (in.name && in.name->empty()) return Error("A credential needs a name.");
    if (in.password && isKey) return Error("This credential holds an SSH key, not a password.");
    if ((in.privateKey || in.passphrase) && !isKey) return Error("This credential holds a password, not an SSH key.");
    if (in.passphrase && !in.privateKey) return Error("A new passphrase needs the key it opens.");
    // The new key overwrites the row that ssh_key_id names; without that id there is no row to
    // update.
    if (in.privateKey && !current.sshKeyId) return Error("This credential's SSH key is missing; add the key again.");

    // Everything is encrypted before the rows change, so a failure leaves them as they were.
    std::optional<std::string> encryptedPassword;
    if (in.password) encryptedPassword = TRY_WRAP(vault_->Encrypt(*in.password), "encrypt password");
    struct NewKey {
        std::string keyType;
        PublicKeyInfo info;
        std::string encryptedKey;
        std::optional<std::string> encryptedPhrase;
    };
    std::optional<NewKey> key;
    if (in.privateKey) {
        // A new key without a passphrase counts as unprotected. The phrase is then empty and
        // encryptedPhrase stays unset, which clears the stored passphrase below.
        std::string_view phrase = in.passphrase ? std::string_view(*in.passphrase) : std::string_view();
        NewKey k;
        k.keyType = DetectKeyType(*in.privateKey);
        k.info = TRY_WRAP(parsePrivateKey(*in.privateKey, phrase), "parse private key");
        k.encryptedKey = TRY_WRAP(vault_->Encrypt(*in.privateKey), "encrypt private key");
        if (!phrase.empty()) k.encryptedPhrase = TRY_WRAP(vault_->Encrypt(phrase), "encrypt passphrase");
        key = std::move(k);
    }

    TRY_STATUS_WRAP(db_->transaction([&](db::Connection& c) -> Status {
        // An absent member is bound as NULL, so COALESCE keeps the column. With only a username of
        // "root" given, name, domain and encrypted_value stay and username and updated_at change.
        // An empty domain is not NULL and replaces the old one.
        TRY_STATUS(c.run("UPDATE credentials SET name = COALESCE(?, name), username = COALESCE(?, username), "
                         "domain = COALESCE(?, domain), encrypted_value = COALESCE(?, encrypted_value), "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                         in.name, in.username, in.domain, encryptedPassword, id));
        if (isKey && current.sshKeyId && (key || in.name)) {
            // The key row carries the credential's name, as when it was made.
            TRY_STATUS(c.run("UPDATE ssh_keys SET name = COALESCE(?, name) WHERE id = ?", in.name, *current.sshKeyId));
            // These columns are assigned without COALESCE because they describe one key together:
            // a NULL passphrase_encrypted must replace the old passphrase, which belonged to the
            // previous key.
            if (key)
                TRY_STATUS(c.run("UPDATE ssh_keys SET key_type = ?, fingerprint = ?, public_key = ?, encrypted_private_key = ?, "
                                 "passphrase_encrypted = ? WHERE id = ?",
                                 key->keyType, key->info.fingerprint, key->info.authorizedKey, key->encryptedKey,
                                 key->encryptedPhrase, *current.sshKeyId));
        }
        return ok();
    }), "update credential");
    // The replaced ciphertext must not live on in the WAL either.
    if (encryptedPassword || key) {
        // The update is already committed at this point, so a failed checkpoint is logged and the
        // call still succeeds.
        if (auto st = db_->Checkpoint(); !st.ok())
            log::warn("replaced secrets may stay in the WAL until the next checkpoint", {{"error", st.error()}});
    }
    return GetCredential(id);
}

Result<Credential> CredentialService::GetCredential(std::int64_t id)
{
    // Three outcomes come back: a failed query, no row, or whatever scanCredential returned. That
    // last one is a Result itself, hence the second unwrapping below.
    auto row = TRY_WRAP(db_->queryOne("SELECT " + std::string(credentialColumns) + " FROM credentials WHERE id = ?",
                                      scanCredential, id),
                        "get credential");
    if (!row) return wrap("get credential", noRows());
    return TRY_WRAP(std::move(*row), "get credential");
}

Result<std::vector<Credential>> CredentialService::ListCredentials()
{
    return listRows<Credential>(*db_, "SELECT " + std::string(credentialColumns) + " FROM credentials ORDER BY name ASC",
                                scanCredential, "list credentials", "scan credential", "iterate credentials");
}

Result<std::vector<SSHKey>> CredentialService::ListSSHKeys()
{
    return listRows<SSHKey>(*db_, "SELECT " + std::string(sshKeyColumns) + " FROM ssh_keys ORDER BY name ASC", scanSSHKey,
                            "list ssh keys", "scan ssh key", "iterate ssh keys");
}

// Errors leave here without a phrase of their own; CreateSSHKey adds "get ssh key".
Result<SSHKey> CredentialService::getSSHKey(std::int64_t id)
{
    auto row = TRY(db_->queryOne("SELECT " + std::string(sshKeyColumns) + " FROM ssh_keys WHERE id = ?", scanSSHKey, id));
    if (!row) return noRows();
    return std::move(*row);
}

Result<SecretString> CredentialService::DecryptPassword(std::int64_t id)
{
    // The type filter makes the id of an SSH key credential end as "no rows" instead of reading a
    // column that CreateSSHKeyCredential never fills.
    auto row = TRY_WRAP(db_->queryOne("SELECT encrypted_value FROM credentials WHERE id = ? AND type = 'password'",
                                      [](db::Statement& s) { return s.optText(0); }, id),
                        "get encrypted password");
    if (!row) return wrap("get encrypted password", noRows());
    // The outer optional says whether the row exists, the inner one whether its column is NULL, so
    // the two cases get different errors.
    if (!*row) return Error("no encrypted value for credential " + std::to_string(id));
    return TRY_WRAP(vault_->Decrypt(**row), "decrypt password");
}

// The id is that of an ssh_keys row, such as a credential's sshKeyId, not the id of the
// credential.
Result<DecryptedSSHKey> CredentialService::DecryptSSHKey(std::int64_t id)
{
    using Row = std::pair<std::string, std::optional<std::string>>;
    auto row = TRY_WRAP(db_->queryOne("SELECT encrypted_private_key, passphrase_encrypted FROM ssh_keys WHERE id = ?",
                                      [](db::Statement& s) { return Row(s.text(0), s.optText(1)); }, id),
                        "get encrypted ssh key");
    if (!row) return wrap("get encrypted ssh key", noRows());
    DecryptedSSHKey out;
    out.privateKey = TRY_WRAP(vault_->Decrypt(row->first), "decrypt private key");
    if (row->second) out.passphrase = TRY_WRAP(vault_->Decrypt(*row->second), "decrypt passphrase");
    return out;
}

Status CredentialService::DeleteCredential(std::int64_t id)
{
    // The credential's key goes with it (unless another credential still
    // uses it): nothing else can reach the row, and it holds the secrets.
    TRY_STATUS_WRAP(db_->transaction([&](db::Connection& c) -> Status {
        // The key id has to be read before the credential is deleted, since that row is what holds
        // it.
        std::optional<std::int64_t> keyID;
        {
            // The inner scope ends the SELECT before the deletes: the Statement's destructor
            // resets it, so no read stays open on the table being changed.
            auto keyStmt = TRY(c.prepare("SELECT ssh_key_id FROM credentials WHERE id = ?"));
            keyStmt.bindAll(id);
            if (TRY(keyStmt.step())) keyID = keyStmt.optInt64(0);
        }
        // The credential goes first, or the NOT EXISTS test below would find this very row and
        // keep the key. If credentials 4 and 7 share key 2, deleting 4 leaves the key because 7
        // still matches, and deleting 7 then removes it.
        TRY_STATUS(c.run("DELETE FROM credentials WHERE id = ?", id));
        if (keyID)
            TRY_STATUS(c.run("DELETE FROM ssh_keys WHERE id = ? AND NOT EXISTS (SELECT 1 FROM credentials WHERE ssh_key_id = ?)",
                             *keyID, *keyID));
        return ok();
    }), "delete credential");
    // The deleted ciphertext must not live on in the WAL either.
    if (auto st = db_->Checkpoint(); !st.ok()) log::warn("deleted secrets may stay in the WAL until the next checkpoint", {{"error", st.error()}});
    return ok();
}

Status CredentialService::DeleteSSHKey(std::int64_t id)
{
    TRY_STATUS_WRAP(db_->exec("DELETE FROM ssh_keys WHERE id = ?", id), "delete ssh key");
    return ok();
}

} // namespace tarnel::credentials

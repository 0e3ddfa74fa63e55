/*
 * Keeps the pinned host keys in the SQLite table host_keys and judges an offered key against them.
 * Key types starting with "rdp-" form one family and the rest another, so the pins of one do not
 * affect the verdict on the other at the same host and port. Verify loads the family through
 * Pinned and leaves the decision to judgeKey. Store adds or updates a single key type, whereas
 * Replace first clears the whole family; both write through storeOn inside a transaction.
 */
#include "ssh/host_key_store.h"

#include "base/time_text.h"

namespace tarnel::ssh {
namespace {

// Rows of one host and port, the name compared without regard to case (host
// names are ASCII; punycode keeps them so).
constexpr const char* sameHost = "hostname = ? COLLATE NOCASE AND port = ?";

// The SQL condition and argument that pick keyType's family.
std::string familyCondition(const std::string& keyType)
{
    // keyType only selects one of two fixed texts and is not itself pasted into the SQL.
    return isCertificateKeyType(keyType) ? "key_type LIKE 'rdp-%'" : "key_type NOT LIKE 'rdp-%'";
}

// Updates the row of this key type or inserts one if there is none. The update leaves first_seen
// alone, so a renewed key keeps its place in the order Pinned returns.
Status storeOn(db::Connection& c, const std::string& hostname, int port, const std::string& keyType,
    const std::string& fingerprint, const std::string& rawKey)
{
    // The arguments follow the order of the question marks: the two SET values, then host and port
    // from sameHost, then the key type.
    TRY_STATUS(c.run(std::string("UPDATE host_keys SET fingerprint = ?, raw_key = ? WHERE ") + sameHost + " AND key_type = ?",
        fingerprint, rawKey, hostname, port, keyType));
    if (c.changes() > 0) return ok();
    return c.run("INSERT INTO host_keys (hostname, port, key_type, fingerprint, raw_key) VALUES (?, ?, ?, ?, ?)", hostname,
        port, keyType, fingerprint, rawKey);
}

} // namespace

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool isCertificateKeyType(const std::string& keyType) { return keyType.rfind("rdp-", 0) == 0; }

// A key is new only when its family has no pins at all. With just "ssh-ed25519" pinned, an offered
// "ssh-rsa" key is HostKeyChanged, so switching the key type cannot pass for a first contact.
HostKeyResult judgeKey(const std::vector<PinnedKey>& pinned, const std::string& keyType, const std::string& fingerprint)
{
    if (pinned.empty()) return HostKeyNew;
    for (const auto& key : pinned)
        if (key.keyType == keyType && key.fingerprint == fingerprint) return HostKeyMatch;
    return HostKeyChanged;
}

Result<std::vector<PinnedKey>> HostKeyStore::Pinned(const std::string& hostname, int port, const std::string& keyType) const
{
    auto rows = db_->query(std::string("SELECT key_type, fingerprint FROM host_keys WHERE ") + sameHost + " AND " +
                               familyCondition(keyType) + " ORDER BY first_seen, key_type",
        [](db::Statement& s) { return PinnedKey{s.text(0), s.text(1)}; }, hostname, port);
    if (!rows.ok()) return wrap("query host key", rows.error());
    return std::move(rows).value();
}

Result<HostKeyResult> HostKeyStore::Verify(const std::string& hostname, int port, const std::string& keyType,
    const std::string& fingerprint) const
{
    // TRY returns a failed query as an error; treated as an empty list, it would read as
    // HostKeyNew.
    return judgeKey(TRY(Pinned(hostname, port, keyType)), keyType, fingerprint);
}

Status HostKeyStore::Store(const std::string& hostname, int port, const std::string& keyType,
    const std::string& fingerprint, const std::string& rawKey)
{
    auto st = db_->transaction([&](db::Connection& c) { return storeOn(c, hostname, port, keyType, fingerprint, rawKey); });
    if (!st.ok()) return wrap("store host key", st.error());
    return ok();
}

Status HostKeyStore::Replace(const std::string& hostname, int port, const std::string& keyType,
    const std::string& fingerprint, const std::string& rawKey)
{
    // Deletion and insertion share one transaction, because a family seen without pins in between
    // would be judged HostKeyNew.
    auto st = db_->transaction([&](db::Connection& c) -> Status {
        // Replacing "ssh-rsa" also drops a pinned "ssh-ed25519", but leaves the "rdp-" rows of the
        // same host and port.
        TRY_STATUS(c.run(std::string("DELETE FROM host_keys WHERE ") + sameHost + " AND " + familyCondition(keyType),
            hostname, port));
        return storeOn(c, hostname, port, keyType, fingerprint, rawKey);
    });
    if (!st.ok()) return wrap("store host key", st.error());
    return ok();
}

Status HostKeyStore::Delete(const std::string& hostname, int port)
{
    // There is no family condition here, so both families go.
    auto st = db_->exec(std::string("DELETE FROM host_keys WHERE ") + sameHost, hostname, port);
    if (!st.ok()) return wrap("delete host key", st.error());
    return ok();
}

Result<std::string> HostKeyStore::GetFingerprint(const std::string& hostname, int port) const
{
    auto row = db_->queryOne(std::string("SELECT fingerprint FROM host_keys WHERE ") + sameHost,
        [](db::Statement& s) { return s.text(0); }, hostname, port);
    if (!row.ok()) return wrap("get fingerprint", row.error());
    // The query succeeded but found no row; callers get this as an error too, not as an empty
    // string.
    if (!*row) return wrap("get fingerprint", Error("no host key stored for " + hostname + ":" + std::to_string(port)));
    return **row;
}

std::vector<std::string> HostKeyStore::knownKeyTypes(const std::string& hostname, int port) const
{
    // A failed query yields an empty list, which callers cannot tell from a host without keys.
    return db_->query(std::string("SELECT key_type FROM host_keys WHERE ") + sameHost + " ORDER BY first_seen",
                  [](db::Statement& s) { return s.text(0); }, hostname, port)
        .value_or({});
}

Result<std::vector<StoredHostKey>> HostKeyStore::List() const
{
    // The column numbers in the lambda follow the SELECT order, so both must change together.
    auto rows = db_->query(
        "SELECT hostname, port, key_type, fingerprint, first_seen FROM host_keys ORDER BY hostname, port, key_type",
        [](db::Statement& s) {
            return StoredHostKey{s.text(0), static_cast<int>(s.int64(1)), s.text(2), s.text(3),
                                 sqliteTimeToRFC3339(s.text(4))};
        });
    if (!rows.ok()) return wrap("list host keys", rows.error());
    return std::move(*rows);
}

Status HostKeyStore::DeleteKey(const std::string& hostname, int port, const std::string& keyType)
{
    // Other types of the family stay pinned. While one remains, Verify answers HostKeyChanged for
    // the deleted type; it answers HostKeyNew only once the last is gone.
    auto st = db_->exec(std::string("DELETE FROM host_keys WHERE ") + sameHost + " AND key_type = ?", hostname, port, keyType);
    if (!st.ok()) return wrap("delete host key", st.error());
    return ok();
}

} // namespace tarnel::ssh

#include "ssh/host_key_store.h"

#include "base/time_text.h"

namespace tarnel::ssh {

Result<HostKeyResult> HostKeyStore::Verify(const std::string& hostname, int port, const std::string& keyType,
    const std::string& fingerprint) const
{
    auto stored = db_->queryOne("SELECT fingerprint FROM host_keys WHERE hostname = ? AND port = ? AND key_type = ?",
        [](db::Statement& s) { return s.text(0); }, hostname, port, keyType);
    if (!stored.ok()) return wrap("query host key", stored.error());
    if (!*stored) return HostKeyNew;
    return **stored == fingerprint ? HostKeyMatch : HostKeyChanged;
}

Status HostKeyStore::Store(const std::string& hostname, int port, const std::string& keyType,
    const std::string& fingerprint, const std::string& rawKey)
{
    auto st = db_->exec(
        "INSERT INTO host_keys (hostname, port, key_type, fingerprint, raw_key) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(hostname, port, key_type) DO UPDATE SET fingerprint = excluded.fingerprint, raw_key = excluded.raw_key",
        hostname, port, keyType, fingerprint, rawKey);
    if (!st.ok()) return wrap("store host key", st.error());
    return ok();
}

Status HostKeyStore::Delete(const std::string& hostname, int port)
{
    auto st = db_->exec("DELETE FROM host_keys WHERE hostname = ? AND port = ?", hostname, port);
    if (!st.ok()) return wrap("delete host key", st.error());
    return ok();
}

Result<std::string> HostKeyStore::GetFingerprint(const std::string& hostname, int port) const
{
    auto row = db_->queryOne("SELECT fingerprint FROM host_keys WHERE hostname = ? AND port = ?",
        [](db::Statement& s) { return s.text(0); }, hostname, port);
    if (!row.ok()) return wrap("get fingerprint", row.error());
    if (!*row) return wrap("get fingerprint", Error("no host key stored for " + hostname + ":" + std::to_string(port)));
    return **row;
}

std::vector<std::string> HostKeyStore::knownKeyTypes(const std::string& hostname, int port) const
{
    return db_->query("SELECT key_type FROM host_keys WHERE hostname = ? AND port = ? ORDER BY first_seen",
                  [](db::Statement& s) { return s.text(0); }, hostname, port)
        .value_or({});
}

Result<std::vector<StoredHostKey>> HostKeyStore::List() const
{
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
    auto st = db_->exec("DELETE FROM host_keys WHERE hostname = ? AND port = ? AND key_type = ?", hostname, port, keyType);
    if (!st.ok()) return wrap("delete host key", st.error());
    return ok();
}

} // namespace tarnel::ssh

#pragma once
// Trusted SSH host keys, one row per host name, port and key type; trust on
// first use. Holds only the database handle; the database serialises access.

#include "base/error.h"
#include "db/database.h"
#include "ssh/stored_host_key.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnel::ssh {

enum HostKeyResult { HostKeyNew = 0, HostKeyMatch = 1, HostKeyChanged = 2 };

class HostKeyStore {
public:
    explicit HostKeyStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    Result<HostKeyResult> Verify(const std::string& hostname, int port, const std::string& keyType,
        const std::string& fingerprint) const;
    // Replaces the fingerprint and raw key of an existing row, keeping first_seen.
    Status Store(const std::string& hostname, int port, const std::string& keyType, const std::string& fingerprint,
        const std::string& rawKey);
    Status Delete(const std::string& hostname, int port);
    Result<std::string> GetFingerprint(const std::string& hostname, int port) const;

    // The key types stored for a host and port, so the key exchange can ask
    // for a known one first.
    std::vector<std::string> knownKeyTypes(const std::string& hostname, int port) const;

    // Every stored key, by host name, port and key type.
    Result<std::vector<StoredHostKey>> List() const;
    // Forgets one key of a host; forgetting one that is not there is no error.
    Status DeleteKey(const std::string& hostname, int port, const std::string& keyType);

private:
    std::shared_ptr<db::Database> db_;
};

} // namespace tarnel::ssh

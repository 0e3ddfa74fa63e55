#pragma once
// Trusted SSH host keys and RDP server certificates, one row per host name,
// port and key type. Host names compare without regard to case. A host holds
// keys of one family at a time: its SSH host keys, or its RDP certificate; a
// key of a type not stored beside them is a changed key, not a new host.
// Holds only the database handle; the database serialises access.

#include "base/error.h"
#include "db/database.h"
#include "ssh/stored_host_key.h"

#include <memory>
#include <string>
#include <vector>

namespace tarnel::ssh {

enum HostKeyResult { HostKeyNew = 0, HostKeyMatch = 1, HostKeyChanged = 2 };

// A stored key as the trust dialogs show it.
struct PinnedKey {
    std::string keyType;
    std::string fingerprint;
};

// RDP certificates share the table under types starting "rdp-"; every other
// type is an SSH host key.
bool isCertificateKeyType(const std::string& keyType);

// What the pinned keys of a host say of a presented one (see Verify).
HostKeyResult judgeKey(const std::vector<PinnedKey>& pinned, const std::string& keyType, const std::string& fingerprint);

class HostKeyStore {
public:
    explicit HostKeyStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    // New when nothing of keyType's family is stored for the host and port;
    // Match when a key of this type with this fingerprint is; Changed otherwise
    // (another fingerprint, or only keys of other types).
    Result<HostKeyResult> Verify(const std::string& hostname, int port, const std::string& keyType,
        const std::string& fingerprint) const;
    // The keys of keyType's family stored for the host and port.
    Result<std::vector<PinnedKey>> Pinned(const std::string& hostname, int port, const std::string& keyType) const;
    // Replaces the fingerprint and raw key of an existing row, keeping first_seen.
    Status Store(const std::string& hostname, int port, const std::string& keyType, const std::string& fingerprint,
        const std::string& rawKey);
    // Forgets every key of keyType's family for the host and port and stores
    // this one, in one transaction.
    Status Replace(const std::string& hostname, int port, const std::string& keyType, const std::string& fingerprint,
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

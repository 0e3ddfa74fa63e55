#pragma once
// One trusted host key (or RDP server certificate) as the known-hosts list
// shows it. The raw key stays in the database.

#include <nlohmann/json.hpp>

#include <string>

namespace tarnel::ssh {

struct StoredHostKey {
    std::string hostname;
    int port = 0;
    std::string keyType;     // "ssh-ed25519", ..., or "rdp-x509-sha256" for a certificate
    std::string fingerprint;
    std::string firstSeen;   // RFC 3339, UTC; "" when the row has none
};

inline void to_json(nlohmann::json& j, const StoredHostKey& k)
{
    j = {{"hostname", k.hostname},
         {"port", k.port},
         {"keyType", k.keyType},
         {"fingerprint", k.fingerprint},
         {"firstSeen", k.firstSeen}};
}

} // namespace tarnel::ssh

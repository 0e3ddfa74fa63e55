#pragma once
// The records the page receives for stored credentials and SSH keys. No
// secret is ever part of them.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnel::credentials {

struct Credential {
    std::int64_t id = 0;
    std::string name;
    std::string username; // "" when null
    std::string domain;   // "" when null
    std::string type;     // "password" or "ssh_key"
    std::optional<std::int64_t> sshKeyId;
    std::string createdAt; // RFC 3339, UTC
    std::string updatedAt;
};

struct SSHKey {
    std::int64_t id = 0;
    std::string name;
    std::string keyType;     // see DetectKeyType; "" when null
    std::string fingerprint; // "SHA256:..."; "" when null
    std::string publicKey;   // authorized-keys line; "" when null
    std::string createdAt;
};

inline void to_json(nlohmann::json& j, const Credential& c)
{
    j = {{"id", c.id},
         {"name", c.name},
         {"username", c.username},
         {"domain", c.domain},
         {"type", c.type},
         {"sshKeyId", c.sshKeyId ? nlohmann::json(*c.sshKeyId) : nlohmann::json(nullptr)},
         {"createdAt", c.createdAt},
         {"updatedAt", c.updatedAt}};
}

inline void to_json(nlohmann::json& j, const SSHKey& k)
{
    j = {{"id", k.id},
         {"name", k.name},
         {"keyType", k.keyType},
         {"fingerprint", k.fingerprint},
         {"publicKey", k.publicKey},
         {"createdAt", k.createdAt}};
}

} // namespace tarnel::credentials

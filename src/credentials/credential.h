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

// A change to a stored credential. A member that is absent (or JSON null)
// stays as it is; a text given, even an empty one, replaces it. A new secret
// must fit the credential: a password for a password credential, a key (with
// the passphrase that opens it, if any) for an SSH key credential.
struct UpdateCredentialInput {
    std::optional<std::string> name;
    std::optional<std::string> username;
    std::optional<std::string> domain;
    std::optional<std::string> password;
    std::optional<std::string> privateKey;
    std::optional<std::string> passphrase;
};

// A member of the wrong type throws nlohmann's type_error.
inline void from_json(const nlohmann::json& j, UpdateCredentialInput& in)
{
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, std::string("expected object, got ") + j.type_name(), &j);
    auto read = [&](const char* key, std::optional<std::string>& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) out.reset();
        else out = it->get<std::string>();
    };
    read("name", in.name);
    read("username", in.username);
    read("domain", in.domain);
    read("password", in.password);
    read("privateKey", in.privateKey);
    read("passphrase", in.passphrase);
}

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

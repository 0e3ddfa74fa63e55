#pragma once
// Authentication methods for Connect, tried in the order given.

#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace tarnel::ssh {

struct AuthMethod {
    enum class Kind { Password, KeyboardInteractive, PublicKey };

    AuthMethod(Kind k, std::string s, std::shared_ptr<ssh_key_struct> key = nullptr)
        : kind(k), secret(std::move(s)), key(std::move(key)) {}
    AuthMethod(const AuthMethod&) = default;
    AuthMethod(AuthMethod&&) = default;
    ~AuthMethod(); // wipes the secret

    Kind kind;
    std::string secret; // the password (both password kinds)
    std::shared_ptr<ssh_key_struct> key;

    const char* name() const;
};

AuthMethod BuildPasswordAuth(std::string password);
// Answers every question of every challenge with the password.
AuthMethod BuildKeyboardInteractiveAuth(std::string password);
// A non-empty passphrase decrypts the key; an empty one reads it as
// unencrypted. Never prompts on the terminal.
Result<AuthMethod> BuildKeyAuth(std::string_view pem, std::string_view passphrase);

} // namespace tarnel::ssh

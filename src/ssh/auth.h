#pragma once
// Authentication methods for Connect, tried in the order given.

#include "base/error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct ssh_key_struct;

namespace tarnel::ssh {

struct AuthMethod {
    enum class Kind { Password, KeyboardInteractive, PublicKey };

    // The secret is copied from a view: no moved-from text keeps its bytes.
    AuthMethod(Kind k, std::string_view s, std::shared_ptr<ssh_key_struct> key = nullptr)
        : kind(k), secret(s), key(std::move(key)) {}
    AuthMethod(const AuthMethod&) = default;
    AuthMethod(AuthMethod&&) = default;
    ~AuthMethod(); // wipes the secret

    Kind kind;
    std::string secret; // the password (both password kinds)
    std::shared_ptr<ssh_key_struct> key;

    const char* name() const;
};

// One round of keyboard-interactive questions from the server, in its own words.
struct LoginQuestion {
    struct Prompt {
        std::string text;
        bool echo = false; // false: the answer is secret and shown masked
    };
    std::string hostname;
    int port = 0;
    std::string username;
    std::string name;        // may be empty
    std::string instruction; // may be empty
    std::vector<Prompt> prompts;
};
// Asks the user; one answer per prompt. An error means the user cancelled or
// nobody could be asked.
using LoginPrompter = std::function<Result<std::vector<std::string>>(const LoginQuestion&)>;

AuthMethod BuildPasswordAuth(std::string_view password);
// Keyboard-interactive: the password (may be empty) answers the first lone,
// non-echoing password prompt; every other question goes to the user.
AuthMethod BuildKeyboardInteractiveAuth(std::string_view password);
// A non-empty passphrase decrypts the key; an empty one reads it as
// unencrypted. Never prompts on the terminal.
Result<AuthMethod> BuildKeyAuth(std::string_view pem, std::string_view passphrase);

} // namespace tarnel::ssh

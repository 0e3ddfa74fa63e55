#pragma once
// Takes secrets out of text before it goes to the AI provider: the vault's own
// secrets wherever they appear, private key blocks, the values of password-
// and token-like settings, bearer tokens, well-known cloud and service keys,
// and passwords in URLs. Each one becomes "[redacted]".

#include "base/secret.h"

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::ai {

class Redactor {
public:
    // Replaces the secrets known by value (passwords, private key texts,
    // passphrases). Ones shorter than 4 bytes are ignored: they would match
    // everywhere. The strings given are wiped.
    void SetKnownSecrets(std::vector<std::string> secrets);
    std::string Redact(std::string_view text) const;

private:
    mutable std::shared_mutex mu_;
    std::vector<SecretString> known_; // with their CR LF and LF forms
};

} // namespace tarnel::ai

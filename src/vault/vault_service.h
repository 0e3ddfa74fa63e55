#pragma once
// The vault: a 256-bit key derived from the master password with Argon2id, and
// AES-256-GCM under it. Every stored secret has the form
//   "v1:" + 24 lower-case hex digits of nonce + ":" + hex of ciphertext||tag
// A VaultService never changes after it is made and is safe to use from any
// number of threads; each call builds its own cipher state. The key is wiped
// when the last owner lets go of the service.

#include "base/error.h"
#include "base/secret.h"
#include "vault/locked_key.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::vault {

inline constexpr std::size_t saltSize = 32;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t tagSize = 16;

// 32 bytes from the system's cryptographic random source.
Result<std::vector<std::uint8_t>> GenerateSalt();

class VaultService {
public:
    // Runs the Argon2id derivation (about a third of a second) and keeps the
    // key in locked memory.
    static Result<std::shared_ptr<const VaultService>> Derive(std::string_view password, std::span<const std::uint8_t> salt);
    // A service over a key that is already known (copied into locked memory).
    static std::shared_ptr<const VaultService> FromKey(std::span<const std::uint8_t, LockedKey::size> key);

    VaultService(const VaultService&) = delete;
    VaultService& operator=(const VaultService&) = delete;

    Result<std::string> Encrypt(std::string_view plaintext) const;
    Result<SecretString> Decrypt(std::string_view text) const;

private:
    VaultService() = default;
    LockedKey key_;
};

} // namespace tarnel::vault

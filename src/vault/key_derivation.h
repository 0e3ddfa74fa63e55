#pragma once
// Argon2id (RFC 9106, version 0x13) through libargon2. OpenSSL 3.0 has no
// Argon2, and libsodium cannot do more than one lane.

#include "base/error.h"

#include <cstdint>
#include <span>

namespace tarnel::vault {

struct Argon2Params {
    std::uint32_t passes;
    std::uint32_t memoryKiB;
    std::uint32_t lanes;   // decides the result
    std::uint32_t threads; // only decides the speed
    std::span<const std::uint8_t> secret = {};
    std::span<const std::uint8_t> associatedData = {};
};

// The vault's parameters: 3 passes over 64 MiB in 4 lanes, on 2 threads (the
// machines have 2 cores; the lane count, not the thread count, fixes the key).
inline constexpr Argon2Params vaultArgon2{.passes = 3, .memoryKiB = 65536, .lanes = 4, .threads = 2};

// Fills out with the tag. libargon2 wipes its own working memory.
Status argon2id(const Argon2Params& params, std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                std::span<std::uint8_t> out);

} // namespace tarnel::vault

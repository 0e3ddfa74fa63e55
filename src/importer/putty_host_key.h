#pragma once
// Host keys as PuTTY (and so MobaXterm) caches them: "rsa2" with "0x<e>,0x<n>",
// "ssh-ed25519" and "ecdsa-sha2-nistp256/384/521" with the point's affine
// coordinates "0x<x>,0x<y>". Turned into the key type libssh names and the
// fingerprint the host key store compares ("SHA256:" + unpadded Base64).

#include "base/error.h"

#include <string>
#include <string_view>

namespace tarnel::importer {

struct HostKeyFingerprint {
    std::string keyType;
    std::string fingerprint;
};

// The error's message says in plain words why the entry cannot be used.
Result<HostKeyFingerprint> convertPuttyHostKey(std::string_view puttyType, std::string_view value);

} // namespace tarnel::importer

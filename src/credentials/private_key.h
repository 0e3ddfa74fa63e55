#pragma once
// SSH private keys in PEM text: which kind a key is, and what its public half
// looks like. Parsing goes through libssh (OpenSSH, PKCS #1, SEC 1, PKCS #8,
// with or without a passphrase); an encrypted key is never allowed to make a
// library prompt on the terminal.

#include "base/error.h"

#include <string>
#include <string_view>

namespace tarnel::credentials {

struct PublicKeyInfo {
    std::string typeName;      // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string fingerprint;   // "SHA256:" + unpadded Base64 of the blob's SHA-256
    std::string authorizedKey; // "<type> <Base64 blob>\n"
};

// Parses the first PEM block without a passphrase, then, if that fails and a
// passphrase was given, with it. A key that imports but cannot give its public
// key (Ed25519 in PKCS #8 under libssh 0.10) is refused.
Result<PublicKeyInfo> parsePrivateKey(std::string_view pem, std::string_view passphrase);

// "rsa", "ecdsa", "ed25519", another SSH key type name, or "unknown". Never
// uses a passphrase, so an encrypted key is "unknown".
std::string DetectKeyType(std::string_view pem);

} // namespace tarnel::credentials

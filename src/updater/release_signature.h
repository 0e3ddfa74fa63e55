#pragma once
// Release signatures: trust that does not come from the feed's own server.
// The release manager signs, with an Ed25519 key kept off the server, one
// canonical text per release; the program holds the public key from its build
// and checks the text before it downloads anything.
//
// The signed text is exactly these five lines, each ending in "\n":
//
//   tarnel-release-v1
//   version=<version, without a leading "v">
//   file=<package file name, e.g. tarnel_1.3.0_amd64.deb>
//   size=<size in bytes, decimal>
//   sha256=<SHA-256 of the package, 64 lower-case hex digits>
//
// version.json carries the signature as standard Base64 of the 64 signature bytes under
// "signature". scripts/sign-release.sh makes it.

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::updater {

std::string canonicalReleaseText(std::string_view version, std::string_view fileName, std::uint64_t size,
                                 std::string_view sha256);

// Checks a Base64 signature over the canonical text with a Base64 public key
// (the 32 raw bytes of an Ed25519 key). Fails with a sentence saying which
// part was wrong.
Status verifyReleaseSignature(std::string_view publicKeyBase64, std::string_view signatureBase64,
                              std::string_view signedText);

// True when the text is 32 Base64-encoded bytes: a key the build can use.
bool isUsablePublicKey(std::string_view publicKeyBase64);

} // namespace tarnel::updater

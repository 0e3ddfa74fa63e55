/*
 * Builds the exact text that a release signature covers and checks an Ed25519 signature over it. A
 * caller passes the release's fields through canonicalReleaseText, then hands the result with the
 * Base64 key and signature to verifyReleaseSignature, which decodes both, checks their lengths and
 * lets OpenSSL decide. Nothing is kept between calls.
 */
#include "updater/release_signature.h"

#include "base/encoding.h"

#include <openssl/evp.h>

#include <memory>

namespace tarnel::updater {

std::string canonicalReleaseText(std::string_view version, std::string_view fileName, std::uint64_t size,
                                 std::string_view sha256)
{
    // Digests that differ only in letter case must give the same text, so "AB12" is signed and
    // checked as "ab12". The version and file name go in byte for byte.
    std::string lower(sha256);
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    std::string text = "tarnel-release-v1\n";
    text += "version=" + std::string(version) + "\n";
    text += "file=" + std::string(fileName) + "\n";
    text += "size=" + std::to_string(size) + "\n";
    text += "sha256=" + lower + "\n";
    return text;
}

bool isUsablePublicKey(std::string_view publicKeyBase64)
{
    auto raw = base64Decode(publicKeyBase64);
    return raw && raw->size() == 32;
}

Status verifyReleaseSignature(std::string_view publicKeyBase64, std::string_view signatureBase64,
                              std::string_view signedText)
{
    auto key = base64Decode(publicKeyBase64);
    if (!key || key->size() != 32) return Error("the update signing key of this build is not a valid Ed25519 key");
    if (signatureBase64.empty()) return Error("the release carries no signature");
    auto sig = base64Decode(signatureBase64);
    if (!sig || sig->size() != 64) return Error("the release signature is malformed");

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                    key->size()),
        EVP_PKEY_free);
    if (!pkey) return Error("the update signing key of this build is not a valid Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signs the message itself: no separate digest.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return Error("the release signature could not be checked");
    int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                              reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size());
    // EVP_DigestVerify returns 1 only for a match. Both 0 and negative values are failures, so the
    // test must be against 1, not for non-zero.
    if (rc != 1) return Error("the release signature does not match the update signing key");
    return ok();
}

} // namespace tarnel::updater

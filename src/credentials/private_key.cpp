/*
 * Works out the kind and the public half of a private key from its PEM text. Both public functions
 * cut out the first PEM block and work on that alone. parsePrivateKey imports it through libssh,
 * derives the public key and hashes it, with an error for each way this can fail. DetectKeyType
 * reports no errors: it answers "unknown" for what it cannot read, using libssh for the OpenSSH
 * format and OpenSSL for DER bodies.
 */
#include "credentials/private_key.h"

#include "base/encoding.h"
#include "base/secret.h"
#include "credentials/pem_block.h"

#include <libssh/libssh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

namespace tarnel::credentials {
namespace {

struct SSHKeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SSHKeyPtr = std::unique_ptr<ssh_key_struct, SSHKeyFree>;

struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Answers every passphrase request with a refusal and notes that one was made,
// so an encrypted key fails quietly instead of prompting on the terminal.
int refusePassphrase(const char*, char*, std::size_t, int, int, void* userdata)
{
    *static_cast<bool*>(userdata) = true;
    return SSH_ERROR;
}

struct Import {
    SSHKeyPtr key;
    bool askedForPassphrase = false;
};

// A NULL passphrase is never handed to libssh: OpenSSL would then ask on the
// terminal. Without one, the refusing callback stands in.
Import importKey(const SecretString& block, const SecretString* passphrase)
{
    Import out;
    ssh_key raw = nullptr;
    int rc = passphrase ? ssh_pki_import_privkey_base64(block.c_str(), passphrase->c_str(), nullptr, nullptr, &raw)
                        : ssh_pki_import_privkey_base64(block.c_str(), nullptr, refusePassphrase, &out.askedForPassphrase, &raw);
    if (rc == SSH_OK) out.key.reset(raw);
    else if (raw) ssh_key_free(raw);
    return out;
}

// The short names match those of classifyPKey, so both branches of DetectKeyType speak the same
// vocabulary. Other names pass through: "ssh-dss" stays "ssh-dss".
std::string classify(std::string_view typeName)
{
    if (typeName == "ssh-ed25519") return "ed25519";
    if (typeName == "ecdsa-sha2-nistp256" || typeName == "ecdsa-sha2-nistp384" || typeName == "ecdsa-sha2-nistp521")
        return "ecdsa";
    if (typeName == "ssh-rsa") return "rsa";
    return std::string(typeName);
}

std::string classifyPKey(const EVP_PKEY* key)
{
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: return "rsa";
    case EVP_PKEY_EC: return "ecdsa";
    case EVP_PKEY_ED25519: return "ed25519";
    // An empty name tells DetectKeyType to go on with its next attempt.
    default: return "";
    }
}

// Failed parses leave errors on this thread's OpenSSL queue; they must not
// surface in a later, unrelated error text.
struct ClearOpenSSLErrors {
    ~ClearOpenSSLErrors() { ERR_clear_error(); }
};

// OpenSSH shows fingerprints without padding. A 32-byte SHA-256 digest encodes to 44 characters
// ending in one "=", so 43 remain.
std::string unpaddedBase64(std::span<const std::uint8_t> bytes)
{
    std::string text = base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

} // namespace

Result<PublicKeyInfo> parsePrivateKey(std::string_view pem, std::string_view passphrase)
{
    // Declared first so that it is destroyed last, after the key handles below are freed,
    // whichever return is taken.
    ClearOpenSSLErrors clearErrors;
    auto block = firstPemBlock(pem);
    if (!block) return Error("no PEM block found");
    // The block is a view into the middle of pem and has no terminator of its own, while libssh
    // takes a C string.
    SecretString text(block->text);

    Import imported = importKey(text, nullptr);
    // Saved now because the second import replaces the whole struct, and with a real passphrase
    // the callback that sets the flag is not installed.
    bool encrypted = imported.askedForPassphrase;
    if (!imported.key && !passphrase.empty()) {
        SecretString phrase(passphrase);
        imported = importKey(text, &phrase);
    }
    if (!imported.key) {
        // The first attempt decides the wording: a key that never asked for a passphrase is
        // reported as malformed or unsupported even when the caller gave one.
        if (!encrypted) return Error("unsupported or malformed private key");
        if (passphrase.empty()) return Error("this private key is passphrase protected");
        return Error("cannot decrypt private key: wrong passphrase");
    }

    // libssh 0.10 imports an Ed25519 key in PKCS #8 but cannot use it; asking
    // for the public key is what shows it.
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(imported.key.get(), &b64) != SSH_OK || !b64)
        return Error("unsupported key: its public key cannot be derived");
    // Copied at once so that libssh's buffer is freed before any later return.
    std::string blobText(b64);
    ssh_string_free_char(b64);
    const char* typeName = ssh_key_type_to_char(ssh_key_type(imported.key.get()));
    auto blob = base64Decode(blobText);
    if (!typeName || !blob) return Error("unsupported key: its public key cannot be derived");

    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    // The hash covers the decoded key blob, not its Base64 text; that is what makes the
    // fingerprint comparable with the one OpenSSH prints.
    SHA256(reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), digest);
    return PublicKeyInfo{
        .typeName = typeName,
        .fingerprint = "SHA256:" + unpaddedBase64(digest),
        .authorizedKey = std::string(typeName) + " " + blobText + "\n",
    };
}

std::string DetectKeyType(std::string_view pem)
{
    ClearOpenSSLErrors clearErrors;
    auto block = firstPemBlock(pem);
    if (!block) return "unknown";

    // The body of an OpenSSH key is not ASN.1, so the OpenSSL decoders further down cannot read it
    // and libssh has to.
    if (block->label == "OPENSSH PRIVATE KEY") {
        Import imported = importKey(SecretString(block->text), nullptr);
        if (!imported.key) return "unknown";
        const char* name = ssh_key_type_to_char(ssh_key_type(imported.key.get()));
        return name ? classify(name) : "unknown";
    }

    if (!block->der) return "unknown";
    SecretString der(*block->der);
    // The SecretString now holds the key bytes, so the copy in the ordinary string is overwritten.
    secureWipe(block->der->data(), block->der->size());
    auto bytes = [&] { return reinterpret_cast<const unsigned char*>(der.data()); };
    long len = static_cast<long>(der.size());

    // The d2i functions move the pointer they are given, so p is set back to the start before each
    // attempt.
    const unsigned char* p = bytes();
    // The label is not consulted; the decoders are tried in turn. PKCS #8 names its own algorithm,
    // while the two bare forms after it are told apart by which decoder accepts them. An encrypted
    // body fits none of them and ends as "unknown".
    if (std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)); info) {
        if (PKeyPtr key(EVP_PKCS82PKEY(info.get())); key) {
            if (auto kind = classifyPKey(key.get()); !kind.empty()) return kind;
        }
    }
    p = bytes();
    if (PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len)); key) return "rsa";
    p = bytes();
    if (PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len)); key) return "ecdsa";
    return "unknown";
}

} // namespace tarnel::credentials

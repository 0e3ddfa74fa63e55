#include "vault/vault_service.h"

#include "base/encoding.h"
#include "vault/key_derivation.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace tarnel::vault {
namespace {

constexpr std::string_view formatError = "invalid encrypted format: expected v1:{iv}:{sealed}";

// The most recent OpenSSL error of this thread as an Error, emptying the queue.
Error opensslError(std::string_view fallback)
{
    unsigned long code = ERR_get_error();
    unsigned long next;
    while ((next = ERR_get_error()) != 0) code = next;
    if (code == 0) return Error(std::string(fallback));
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Error(buf);
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* uc(const void* p) { return static_cast<const unsigned char*>(p); }

} // namespace

Result<std::vector<std::uint8_t>> GenerateSalt()
{
    std::vector<std::uint8_t> salt(saltSize);
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        return wrap("generate salt", opensslError("random source failed"));
    return salt;
}

Result<std::shared_ptr<const VaultService>> VaultService::Derive(std::string_view password, std::span<const std::uint8_t> salt)
{
    std::shared_ptr<VaultService> vault(new VaultService());
    TRY_STATUS_WRAP(argon2id(vaultArgon2, {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, salt,
                             vault->key_.bytes()),
                    "derive key");
    return std::shared_ptr<const VaultService>(std::move(vault));
}

std::shared_ptr<const VaultService> VaultService::FromKey(std::span<const std::uint8_t, LockedKey::size> key)
{
    std::shared_ptr<VaultService> vault(new VaultService());
    std::copy(key.begin(), key.end(), vault->key_.bytes().begin());
    return vault;
}

Result<std::string> VaultService::Encrypt(std::string_view plaintext) const
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return wrap("create cipher", opensslError("cannot allocate cipher context"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1)
        return wrap("create GCM", opensslError("cannot set up AES-256-GCM"));

    std::uint8_t nonce[nonceSize];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return wrap("generate IV", opensslError("random source failed"));
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.bytes().data(), nonce) != 1)
        return wrap("create GCM", opensslError("cannot set key and nonce"));

    std::vector<std::uint8_t> sealed(plaintext.size() + tagSize);
    int len = 0;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, uc(plaintext.data()), static_cast<int>(plaintext.size())) != 1)
        return wrap("seal", opensslError("encryption failed"));
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), sealed.data() + plaintext.size()) != 1)
        return wrap("seal", opensslError("encryption failed"));

    return "v1:" + hexEncode(nonce) + ":" + hexEncode(sealed);
}

Result<SecretString> VaultService::Decrypt(std::string_view text) const
{
    // At most three parts; the third keeps any further colons.
    auto first = text.find(':');
    auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos || text.substr(0, first) != "v1") return Error(std::string(formatError));
    auto nonce = hexDecode(text.substr(first + 1, second - first - 1));
    if (!nonce) return wrap("decode IV", Error("invalid hexadecimal text"));
    auto sealed = hexDecode(text.substr(second + 1));
    if (!sealed) return wrap("decode sealed data", Error("invalid hexadecimal text"));
    // Nothing that is not a whole GCM nonce and tag reaches the cipher.
    if (nonce->size() != nonceSize)
        return wrap("decrypt", Error("nonce is " + std::to_string(nonce->size()) + " bytes, want 12"));
    if (sealed->size() < tagSize) return wrap("decrypt", Error("sealed data is shorter than the tag"));

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return wrap("create cipher", opensslError("cannot allocate cipher context"));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.bytes().data(), uc(nonce->data())) != 1)
        return wrap("create GCM", opensslError("cannot set up AES-256-GCM"));

    std::size_t bodySize = sealed->size() - tagSize;
    auto plain = SecretString::zeroed(bodySize);
    int len = 0;
    if (bodySize > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                          uc(sealed->data()), static_cast<int>(bodySize)) != 1)
        return wrap("decrypt", opensslError("decryption failed"));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                            const_cast<char*>(sealed->data() + bodySize)) != 1)
        return wrap("decrypt", opensslError("cannot set the tag"));
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
        ERR_clear_error();
        return wrap("decrypt", Error("message authentication failed"));
    }
    return plain;
}

} // namespace tarnel::vault

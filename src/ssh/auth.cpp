/*
 * Builds the credentials for an SSH login: a copied password for the two password kinds, or a
 * parsed libssh key shared by reference count. A private key is accepted only after it has been
 * imported and a public key could be derived from it. Text copies of secrets are wiped, by the key
 * builder for its temporaries and by the destructor for the stored secret.
 */
#include "ssh/auth.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

namespace tarnel::ssh {

AuthMethod::~AuthMethod()
{
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

const char* AuthMethod::name() const
{
    switch (kind) {
    case Kind::Password: return "password";
    case Kind::KeyboardInteractive: return "keyboard-interactive";
    case Kind::PublicKey: return "publickey";
    }
    return "unknown";
}

AuthMethod BuildPasswordAuth(std::string_view password) { return AuthMethod(AuthMethod::Kind::Password, password); }

AuthMethod BuildKeyboardInteractiveAuth(std::string_view password)
{
    return AuthMethod(AuthMethod::Kind::KeyboardInteractive, password);
}

Result<AuthMethod> BuildKeyAuth(std::string_view pem, std::string_view passphrase)
{
    // libssh takes C strings and a view need not end in a zero byte, hence the copies.
    std::string text(pem);
    std::string pass(passphrase);
    ssh_key raw = nullptr;
    // An empty passphrase (never NULL) keeps OpenSSL from asking on the terminal.
    int rc = ssh_pki_import_privkey_base64(text.c_str(), pass.c_str(), nullptr, nullptr, &raw);
    // Wiping comes before the result check so that the error return leaves no copy behind either.
    OPENSSL_cleanse(text.data(), text.size());
    OPENSSL_cleanse(pass.data(), pass.size());
    if (rc != SSH_OK || !raw) {
        return wrap("parse private key", Error(passphrase.empty() ? "the key is passphrase protected or not a supported private key"
                                                                 : "wrong passphrase or not a supported private key"));
    }
    // From here on the key is freed on every return, including the error below.
    std::shared_ptr<ssh_key_struct> key(raw, ssh_key_free);
    // Some keys import but cannot sign (Ed25519 in PKCS #8 with libssh 0.10):
    // deriving the public key shows it.
    ssh_key pub = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key.get(), &pub) != SSH_OK || !pub)
        return wrap("parse private key", Error("unsupported key format"));
    ssh_key_free(pub);
    return AuthMethod(AuthMethod::Kind::PublicKey, std::string_view(), std::move(key));
}

} // namespace tarnel::ssh

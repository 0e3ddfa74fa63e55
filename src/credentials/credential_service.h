#pragma once
// The credential store: named passwords and named SSH keys that saved
// connections point to. Secrets are stored only as vault text; their plain
// form exists only in the SecretStrings handed to the connect flows. The store
// exists only while the vault is unlocked and has no lock of its own: every
// operation is one or two statements, and the vault is safe to share.

#include "base/error.h"
#include "base/secret.h"
#include "credentials/credential.h"
#include "db/database.h"
#include "vault/vault_service.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::credentials {

struct DecryptedSSHKey {
    SecretString privateKey; // the PEM text exactly as stored
    SecretString passphrase; // empty when none was given
};

class CredentialService {
public:
    CredentialService(std::shared_ptr<db::Database> db, std::shared_ptr<const vault::VaultService> vault)
        : db_(std::move(db)), vault_(std::move(vault))
    {
    }

    Result<Credential> CreatePassword(const std::string& name, const std::string& username, std::string_view password,
                                      const std::string& domain);
    Result<SSHKey> CreateSSHKey(const std::string& name, std::string_view pem, std::string_view passphrase);
    // The key row and a credential pointing to it; a failed credential insert
    // deletes the key row again.
    Result<Credential> CreateSSHKeyCredential(const std::string& name, const std::string& username, std::string_view pem,
                                              std::string_view passphrase);

    // Changes what the input names; a new secret is encrypted under the
    // current vault key, and a secret not given stays as it is. Fails for an
    // id that does not exist and for a secret of the other kind.
    Result<Credential> UpdateCredential(std::int64_t id, const UpdateCredentialInput& in);

    Result<Credential> GetCredential(std::int64_t id);
    Result<std::vector<Credential>> ListCredentials();
    Result<std::vector<SSHKey>> ListSSHKeys();

    Result<SecretString> DecryptPassword(std::int64_t id);
    Result<DecryptedSSHKey> DecryptSSHKey(std::int64_t id);

    // Deleting an id that does not exist succeeds.
    Status DeleteCredential(std::int64_t id);
    Status DeleteSSHKey(std::int64_t id);

private:
    Result<SSHKey> getSSHKey(std::int64_t id);

    std::shared_ptr<db::Database> db_;
    std::shared_ptr<const vault::VaultService> vault_;
};

} // namespace tarnel::credentials

#pragma once
// Moving every stored secret from one vault key to another: credential
// passwords, SSH private keys and their passphrases, and the AI provider's
// tokens. The caller runs it inside the transaction that also stores the new
// salt and check value, so a crash leaves the old vault or the new one whole.

#include "base/error.h"
#include "db/database.h"
#include "vault/vault_service.h"

namespace tarnel::app {

// Returns how many values were re-encrypted. A value that does not decrypt
// under the old key fails the whole move (and so rolls it back).
Result<int> reencryptSecrets(db::Connection& c, const vault::VaultService& from, const vault::VaultService& to);

} // namespace tarnel::app

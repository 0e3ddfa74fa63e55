// The facade's vault and credential operations.

#include "app/tarnel_app.h"

#include "app/vault_rekey.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/secret.h"

namespace tarnel::app {
namespace {

// Encrypted into "vault_check"; Unlock knows a right password by it.
constexpr std::string_view checkText = "tarnel-vault-check";
static_assert(checkText.size() == 18);

constexpr const char* lockedText = "vault is locked";

} // namespace

std::shared_ptr<const TarnelApp::VaultState> TarnelApp::vaultState() const
{
    MutexLock lock(stateMu_);
    return state_;
}

void TarnelApp::publish(std::shared_ptr<const VaultState> next)
{
    std::shared_ptr<const VaultState> old;
    {
        MutexLock lock(stateMu_);
        old = std::exchange(state_, std::move(next));
    }
    // old goes here, outside the lock; the key it held is wiped as soon as the
    // last call still using it lets go.
}

std::shared_ptr<const vault::VaultService> TarnelApp::Vault() const { return vaultState()->vault; }

std::shared_ptr<credentials::CredentialService> TarnelApp::Credentials() const { return vaultState()->credentials; }

bool TarnelApp::IsUnlocked() const { return vaultState()->unlocked; }

void TarnelApp::initCredentials(std::shared_ptr<const vault::VaultService> vault)
{
    if (!vault) return;
    auto next = std::make_shared<VaultState>();
    next->vault = vault;
    next->credentials = std::make_shared<credentials::CredentialService>(db_, vault);
    next->unlocked = true;
    publish(std::move(next));
    giveVaultToOAuth(vault);
}

// The OAuth manager encrypts and decrypts "ai_access_token" and
// "ai_refresh_token" with the vault; a locked vault leaves it no key.
void TarnelApp::giveVaultToOAuth(const std::shared_ptr<const vault::VaultService>& vault) { oauth_->SetVault(vault); }

void TarnelApp::takeVaultFromOAuth() { oauth_->SetVault(nullptr); }

Status TarnelApp::CreateVault(std::string password)
{
    WipeOnExit wipePassword(password);
    std::lock_guard op(vaultOpMu_);
    auto current = vaultState();

    // A vault that is locked cannot be replaced: its secrets would become
    // unreadable. One whose check value is gone can never be unlocked, so it
    // may be replaced.
    if (!current->unlocked) {
        auto salt = TRY_WRAP(settings_->Get("vault_salt"), "read vault salt");
        if (!salt.empty()) {
            auto check = TRY_WRAP(settings_->Get("vault_check"), "read vault check value");
            if (!check.empty()) return Error("vault already exists; unlock it first");
            log::warn("replacing a vault that has no check value");
        }
    }

    auto salt = TRY_WRAP(vault::GenerateSalt(), "generate salt");
    auto next = TRY(vault::VaultService::Derive(password, salt));
    auto check = TRY_WRAP(next->Encrypt(checkText), "encrypt check value");

    // Salt, check value and (on a re-key) every secret change in one
    // transaction; the new state is published before anyone may write again.
    std::unique_lock rekeyLock(secretsMu_);
    auto moved = TRY(db_->transaction([&](db::Connection& c) -> Result<int> {
        int n = 0;
        if (current->unlocked) n = TRY(reencryptSecrets(c, *current->vault, *next));
        TRY_STATUS_WRAP(settings::SettingsService::setOn(c, "vault_salt", hexEncode(salt)), "store salt");
        TRY_STATUS_WRAP(settings::SettingsService::setOn(c, "vault_check", check), "store check value");
        return n;
    }));
    initCredentials(next);
    rekeyLock.unlock();

    if (current->unlocked) {
        log::info("vault re-keyed", {{"secrets", moved}});
        // The old salt, check value and ciphertexts must not survive in the
        // WAL or in free pages.
        if (auto st = db_->Compact(); !st.ok()) log::warn("old secrets may remain in the database file until it is compacted", {{"error", st.error()}});
    }
    log::info("vault created successfully");
    return ok();
}

Status TarnelApp::Unlock(std::string password)
{
    WipeOnExit wipePassword(password);
    std::lock_guard op(vaultOpMu_);

    auto saltText = settings_->Get("vault_salt");
    if (!saltText.ok() || saltText->empty()) return Error("vault not set up — call CreateVault first");
    auto salt = hexDecode(*saltText);
    if (!salt) return wrap("decode salt", Error("invalid hexadecimal text"));

    auto candidate = TRY(vault::VaultService::Derive(password, {reinterpret_cast<const std::uint8_t*>(salt->data()), salt->size()}));

    auto check = settings_->Get("vault_check");
    if (!check.ok() || check->empty()) return Error("vault check value missing");
    auto plain = candidate->Decrypt(*check);
    if (!plain.ok() || !(*plain == checkText)) return Error("incorrect master password");

    initCredentials(std::move(candidate));
    log::info("vault unlocked successfully");
    return ok();
}

void TarnelApp::Lock()
{
    std::lock_guard op(vaultOpMu_);
    takeVaultFromOAuth();
    publish(std::make_shared<const VaultState>());
    log::info("vault locked");
}

Result<std::vector<credentials::Credential>> TarnelApp::ListCredentials()
{
    auto store = Credentials();
    if (!store) return Error(lockedText);
    return store->ListCredentials();
}

Result<credentials::Credential> TarnelApp::CreatePassword(std::string name, std::string username, std::string password,
                                                          std::string domain)
{
    WipeOnExit wipePassword(password);
    std::shared_lock writing(secretsMu_);
    auto store = Credentials();
    if (!store) return Error(lockedText);
    return store->CreatePassword(name, username, password, domain);
}

Result<credentials::Credential> TarnelApp::CreateSSHKeyCredential(std::string name, std::string username,
                                                                  std::string privateKey, std::string passphrase)
{
    WipeOnExit wipeKey(privateKey), wipePassphrase(passphrase);
    std::shared_lock writing(secretsMu_);
    auto store = Credentials();
    if (!store) return Error(lockedText);
    return store->CreateSSHKeyCredential(name, username, privateKey, passphrase);
}

Result<credentials::Credential> TarnelApp::UpdateCredential(std::int64_t id, credentials::UpdateCredentialInput input)
{
    std::string none;
    WipeOnExit wipePassword(input.password ? *input.password : none), wipeKey(input.privateKey ? *input.privateKey : none),
        wipePassphrase(input.passphrase ? *input.passphrase : none);
    std::shared_lock writing(secretsMu_);
    auto store = Credentials();
    if (!store) return Error(lockedText);
    return store->UpdateCredential(id, input);
}

Status TarnelApp::DeleteCredential(std::int64_t id)
{
    auto store = Credentials();
    if (!store) return Error(lockedText);
    return store->DeleteCredential(id);
}

} // namespace tarnel::app

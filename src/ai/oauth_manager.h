#pragma once
// Signing the copilot in to the provider with OAuth (authorization code with
// PKCE, the browser returning to a one-shot server on loopback) and keeping
// the tokens: encrypted by the vault in the settings, refreshed when they
// expire or the provider refuses them.

#include "base/error.h"
#include "base/mutex.h"
#include "settings/settings_service.h"
#include "vault/vault_service.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarnel::ai {

class OAuthManager {
public:
    explicit OAuthManager(settings::SettingsService& settings);
    // Stops any callback server and waits for its thread.
    ~OAuthManager();
    OAuthManager(const OAuthManager&) = delete;
    OAuthManager& operator=(const OAuthManager&) = delete;

    // The unlocked vault, or nullptr once it is locked.
    void SetVault(std::shared_ptr<const vault::VaultService> vault);

    // Starts a login: listens on loopback for the browser's return, and gives
    // the authorization address to openURL. done is called once when the
    // login ends (signed in, refused, or cancelled); not at all when
    // StartLogin itself fails. An unfinished earlier login is cancelled.
    Status StartLogin(std::function<Status(const std::string& url)> openURL, std::function<void(Status)> done);
    // Ends an unfinished login; its done gets "login cancelled".
    void CancelLogin();

    // The access token, refreshed first when it has expired.
    Result<std::string> GetAccessToken();
    // Refreshes the tokens now (the provider refused the access token).
    Status ForceRefresh();
    // A token is stored (whether the vault can read it is not looked at).
    bool IsAuthenticated() const;
    // Deletes the stored tokens.
    Status Logout();
    // Takes over the Claude Code login from ~/.claude/.credentials.json.
    Status ImportClaudeCodeToken();

    struct Login;

private:
    struct TokenResponse {
        std::string accessToken, refreshToken, tokenType;
        std::int64_t expiresIn = 0;
    };

    void handleCallback(const std::shared_ptr<Login>& login, const std::string& state, const std::string& error,
                        const std::string& code, int& status, std::string& body, std::string& contentType);
    Status exchangeCode(const std::string& code, const std::string& verifier, const std::string& redirectURI);
    Status refreshToken();
    Status storeTokens(const std::string& access, const std::string& refresh, std::int64_t expiresIn);
    std::shared_ptr<const vault::VaultService> vault() const;
    std::shared_ptr<Login> takeLogin();

    settings::SettingsService& settings_;
    mutable SharedMutex vaultMu_;
    std::shared_ptr<const vault::VaultService> vault_ GUARDED_BY(vaultMu_);
    // One refresh at a time: a second one would spend the refresh token the
    // first one just replaced.
    Mutex refreshMu_;
    Mutex loginMu_;
    std::shared_ptr<Login> login_ GUARDED_BY(loginMu_);
};

} // namespace tarnel::ai

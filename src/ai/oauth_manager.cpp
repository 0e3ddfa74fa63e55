#include "ai/oauth_manager.h"

#include "ai/http_post.h"
#include "ai/json_fields.h"
#include "ai/provider_endpoints.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/secret.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <span>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tarnel::ai {
namespace {

constexpr const char* scopes = "org:create_api_key user:profile user:inference user:sessions:claude_code user:mcp_servers";
// What of a refused token request's body goes to the log (it holds no token then).
constexpr std::size_t maxLoggedBody = 500;

// Set while a callback handler runs on the server's own thread, which must
// not wait for that server to end.
thread_local bool insideCallback = false;

std::int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string base64URL(std::span<const std::uint8_t> bytes)
{
    std::string out = base64Encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

Result<std::string> randomText()
{
    std::uint8_t bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("no random bytes from the system");
    auto text = base64URL(bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return text;
}

std::string challengeOf(const std::string& verifier)
{
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64URL(digest);
}

// Form encoding as a query or a form body takes it: unreserved characters
// stay, a space becomes "+", everything else is %XX.
std::string formEscape(std::string_view s)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> pairs)
{
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += formEscape(k) + "=" + formEscape(v);
    }
    for (auto& [k, v] : pairs) secureWipe(v);
    return out;
}

std::string htmlEscape(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t intMember(const nlohmann::json& j, const char* key)
{
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

std::string clip(const std::string& s, std::size_t n)
{
    return s.size() <= n ? s : s.substr(0, n);
}

// The POST's failure, named by the stage it failed in.
Error postError(const PostFailure& f, const char* sending, const char* reading)
{
    return wrap(f.whileReading ? reading : sending, f.error);
}

} // namespace

struct OAuthManager::Login {
    httplib::Server server;
    std::thread thread;
    std::string verifier, state, redirectURI;
    std::atomic<bool> serving{true}; // false once the server's thread is done

    std::mutex mu;
    std::function<void(Status)> done;
    bool finished = false;

    ~Login()
    {
        secureWipe(verifier);
        secureWipe(state);
    }

    // Calls done the first time only.
    void finish(Status status)
    {
        std::function<void(Status)> call;
        {
            std::lock_guard lock(mu);
            if (finished) return;
            finished = true;
            call = std::move(done);
        }
        if (call) call(std::move(status));
    }
};

OAuthManager::OAuthManager(settings::SettingsService& settings) : settings_(settings) {}

OAuthManager::~OAuthManager()
{
    CancelLogin();
}

void OAuthManager::SetVault(std::shared_ptr<const vault::VaultService> vault)
{
    WriterLock lock(vaultMu_);
    vault_ = std::move(vault);
}

std::shared_ptr<const vault::VaultService> OAuthManager::vault() const
{
    ReaderLock lock(vaultMu_);
    return vault_;
}

std::shared_ptr<OAuthManager::Login> OAuthManager::takeLogin()
{
    MutexLock lock(loginMu_);
    return std::exchange(login_, nullptr);
}

void OAuthManager::CancelLogin()
{
    auto login = takeLogin();
    if (!login) return;
    login->finish(Error("login cancelled"));
    login->server.stop();
    if (!login->thread.joinable()) return;
    if (insideCallback) {
        // Called from the login's own handler (through done): the server's
        // thread ends by itself once the handler returns.
        login->thread.detach();
        return;
    }
    login->thread.join();
}

Status OAuthManager::StartLogin(std::function<Status(const std::string& url)> openURL, std::function<void(Status)> done)
{
    CancelLogin();

    auto login = std::make_shared<Login>();
    login->verifier = TRY(randomText());
    login->state = TRY(randomText());
    login->done = std::move(done);

    // Loopback only: the code must not be offered to the network.
    int port = login->server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return wrap("listen for callback", Error("cannot listen on 127.0.0.1"));
    login->redirectURI = "http://localhost:" + std::to_string(port) + "/callback";

    std::weak_ptr<Login> weak = login;
    login->server.Get("/callback", [this, weak](const httplib::Request& req, httplib::Response& res) {
        auto login = weak.lock();
        if (!login) return;
        insideCallback = true;
        int status = 500;
        std::string body, contentType = "text/plain; charset=utf-8";
        runGuarded("OAuth callback", [&] {
            handleCallback(login, req.get_param_value("state"), req.get_param_value("error"), req.get_param_value("code"),
                           status, body, contentType);
        });
        login->finish(Error("login failed"));
        res.status = status;
        res.set_content(body, contentType);
        // One answer, then the server goes; the manager joins its thread later.
        login->server.stop();
        insideCallback = false;
    });

    const auto endpoints = readEndpoints(settings_);
    const std::string url = endpoints.authorizeURL + "?" +
                            formEncode({{"client_id", endpoints.clientID},
                                        {"code", "true"},
                                        {"code_challenge", challengeOf(login->verifier)},
                                        {"code_challenge_method", "S256"},
                                        {"redirect_uri", login->redirectURI},
                                        {"response_type", "code"},
                                        {"scope", scopes},
                                        {"state", login->state}});

    try {
        // The thread holds the login, so a login cancelled from its own
        // handler (whose thread is then detached) lives until the server ends.
        login->thread = std::thread([login] {
            runGuarded("OAuth callback server", [&] { login->server.listen_after_bind(); });
            login->serving = false;
        });
    } catch (const std::system_error& e) {
        return wrap("listen for callback", Error(e.what()));
    }
    // A stop that comes before the server runs is lost, and the thread would
    // never end: wait until it runs (or gave up).
    while (login->serving && !login->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        MutexLock lock(loginMu_);
        login_ = login;
    }
    log::info("oauth login started", {{"redirectURI", login->redirectURI}});

    if (auto st = openURL(url); !st.ok()) {
        if (auto current = takeLogin(); current == login) {
            // Not a finished login: done is not told, the caller gets the failure.
            {
                std::lock_guard lock(login->mu);
                login->finished = true;
                login->done = nullptr;
            }
            login->server.stop();
            login->thread.join();
        } else if (current) {
            MutexLock lock(loginMu_);
            login_ = current;
        }
        return wrap("open browser", std::move(st).error());
    }
    return ok();
}

void OAuthManager::handleCallback(const std::shared_ptr<Login>& login, const std::string& state, const std::string& error,
                                  const std::string& code, int& status, std::string& body, std::string& contentType)
{
    if (state.empty() || !sameText(state, login->state)) {
        status = 400;
        body = "State mismatch — please try logging in again.";
        login->finish(Error("state mismatch"));
        return;
    }
    if (!error.empty()) {
        status = 400;
        body = "Authorization error: " + error;
        login->finish(Error("authorization error: " + error));
        return;
    }
    if (code.empty()) {
        status = 400;
        body = "No authorization code received.";
        login->finish(Error("no authorization code"));
        return;
    }
    if (auto st = exchangeCode(code, login->verifier, login->redirectURI); !st.ok()) {
        log::error("oauth token exchange failed", {{"error", st.error()}});
        status = 500;
        contentType = "text/html; charset=utf-8";
        body = "<html><body><h2>Authentication Failed</h2><pre>" + htmlEscape(st.error().message()) +
               "</pre><p>Check Tarnel logs for details.</p></body></html>";
        login->finish(wrap("exchange code", std::move(st).error()));
        return;
    }
    status = 200;
    contentType = "text/html; charset=utf-8";
    body = "<html><body><h2>Authenticated!</h2><p>You can close this window and return to Tarnel.</p></body></html>";
    login->finish(ok());
}

Status OAuthManager::exchangeCode(const std::string& code, const std::string& verifier, const std::string& redirectURI)
{
    const auto endpoints = readEndpoints(settings_);
    log::info("exchanging auth code", {{"tokenURL", endpoints.tokenURL}, {"redirectURI", redirectURI}});

    std::string jsonBody;
    try {
        jsonBody = nlohmann::json{{"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"redirect_uri", redirectURI},
                                  {"client_id", endpoints.clientID},
                                  {"code_verifier", verifier}}
                       .dump();
    } catch (const nlohmann::json::exception& e) {
        return wrap("marshal token request", Error(e.what()));
    }
    WipeOnExit wipeJSON(jsonBody);

    PostFailure failure;
    auto reply = httpPost(endpoints.tokenURL, "application/json", jsonBody, &failure);
    if (!reply.ok()) return postError(failure, "post token request", "read token response");
    WipeOnExit wipeReply(reply->body);
    if (reply->status == 200) {
        log::info("token endpoint response", {{"status", reply->status}});
    } else {
        log::info("token endpoint response", {{"status", reply->status}, {"body", clip(reply->body, maxLoggedBody)}});
        // Some deployments of the token endpoint take only the form encoding.
        log::info("JSON token exchange failed, trying form-encoded");
        std::string form = formEncode({{"grant_type", "authorization_code"},
                                       {"code", code},
                                       {"redirect_uri", redirectURI},
                                       {"client_id", endpoints.clientID},
                                       {"code_verifier", verifier}});
        WipeOnExit wipeForm(form);
        const long jsonStatus = reply->status;
        auto formReply = httpPost(endpoints.tokenURL, "application/x-www-form-urlencoded", form, &failure);
        if (!formReply.ok()) return postError(failure, "post form token request", "read form token response");
        secureWipe(reply->body);
        reply = std::move(formReply);
        if (reply->status == 200) {
            log::info("form-encoded token response", {{"status", reply->status}});
        } else {
            log::info("form-encoded token response",
                      {{"status", reply->status}, {"body", clip(reply->body, maxLoggedBody)}});
            return Error("token endpoint returned " + std::to_string(jsonStatus) + " (json) and " +
                         std::to_string(reply->status) + " (form): " + reply->body);
        }
    }

    TokenResponse token;
    try {
        auto j = nlohmann::json::parse(reply->body);
        if (!j.is_object()) return wrap("unmarshal token response", Error("not a JSON object"));
        token.accessToken = stringMember(j, "access_token");
        token.refreshToken = stringMember(j, "refresh_token");
        token.tokenType = stringMember(j, "token_type");
        token.expiresIn = intMember(j, "expires_in");
    } catch (const nlohmann::json::exception& e) {
        return wrap("unmarshal token response", Error(e.what()));
    }
    WipeOnExit wipeAccess(token.accessToken), wipeRefresh(token.refreshToken);
    if (token.accessToken.empty()) return wrap("unmarshal token response", Error("no access_token in the answer"));
    return storeTokens(token.accessToken, token.refreshToken, token.expiresIn);
}

Status OAuthManager::storeTokens(const std::string& access, const std::string& refresh, std::int64_t expiresIn)
{
    WriterLock lock(vaultMu_);
    if (!vault_) return Error("vault is not unlocked — cannot store tokens");
    auto sealedAccess = TRY_WRAP(vault_->Encrypt(access), "encrypt access token");
    auto sealedRefresh = TRY_WRAP(vault_->Encrypt(refresh), "encrypt refresh token");
    TRY_STATUS_WRAP(settings_.Set("ai_access_token", sealedAccess), "store access token");
    TRY_STATUS_WRAP(settings_.Set("ai_refresh_token", sealedRefresh), "store refresh token");
    TRY_STATUS_WRAP(settings_.Set("ai_token_expires_at", std::to_string(nowSeconds() + expiresIn)), "store token expiry");
    log::info("oauth tokens stored successfully");
    return ok();
}

Result<std::string> OAuthManager::GetAccessToken()
{
    if (!vault()) return Error("vault is not unlocked");
    {
        MutexLock lock(refreshMu_);
        auto expiry = settings_.Get("ai_token_expires_at").value_or("");
        if (!expiry.empty()) {
            std::int64_t at = 0;
            auto [end, ec] = std::from_chars(expiry.data(), expiry.data() + expiry.size(), at);
            if (ec != std::errc() || end != expiry.data() + expiry.size()) at = 0;
            if (nowSeconds() >= at) TRY_STATUS_WRAP(refreshToken(), "refresh expired token");
        }
    }
    auto stored = TRY_WRAP(settings_.Get("ai_access_token"), "read access token");
    if (stored.empty()) return Error("no access token stored");
    auto v = vault();
    if (!v) return Error("vault is not unlocked");
    auto plain = TRY_WRAP(v->Decrypt(stored), "decrypt access token");
    return std::string(plain.view());
}

Status OAuthManager::ForceRefresh()
{
    MutexLock lock(refreshMu_);
    return refreshToken();
}

Status OAuthManager::refreshToken()
{
    auto v = vault();
    if (!v) return Error("vault is not unlocked");
    auto stored = TRY_WRAP(settings_.Get("ai_refresh_token"), "read refresh token");
    if (stored.empty()) return Error("no refresh token stored");
    auto refresh = TRY_WRAP(v->Decrypt(stored), "decrypt refresh token");
    if (refresh.empty()) return Error("no refresh token stored");

    const auto endpoints = readEndpoints(settings_);
    std::string form = formEncode(
        {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh.view())}, {"client_id", endpoints.clientID}});
    WipeOnExit wipeForm(form);
    PostFailure failure;
    auto reply = httpPost(endpoints.tokenURL, "application/x-www-form-urlencoded", form, &failure);
    if (!reply.ok()) return postError(failure, "post refresh request", "read refresh response");
    WipeOnExit wipeReply(reply->body);
    if (reply->status != 200)
        return Error("token refresh returned " + std::to_string(reply->status) + ": " + clip(reply->body, maxLoggedBody));

    TokenResponse token;
    try {
        auto j = nlohmann::json::parse(reply->body);
        if (!j.is_object()) return wrap("unmarshal refresh response", Error("not a JSON object"));
        token.accessToken = stringMember(j, "access_token");
        token.refreshToken = stringMember(j, "refresh_token");
        token.tokenType = stringMember(j, "token_type");
        token.expiresIn = intMember(j, "expires_in");
    } catch (const nlohmann::json::exception& e) {
        return wrap("unmarshal refresh response", Error(e.what()));
    }
    WipeOnExit wipeAccess(token.accessToken), wipeRefresh(token.refreshToken);
    if (token.accessToken.empty()) return wrap("unmarshal refresh response", Error("no access_token in the answer"));
    // A provider that does not rotate refresh tokens leaves it out.
    if (token.refreshToken.empty()) token.refreshToken = std::string(refresh.view());
    log::info("oauth token refreshed");
    return storeTokens(token.accessToken, token.refreshToken, token.expiresIn);
}

bool OAuthManager::IsAuthenticated() const
{
    return !settings_.Get("ai_access_token").value_or("").empty();
}

Status OAuthManager::Logout()
{
    for (const char* key : {"ai_access_token", "ai_refresh_token", "ai_token_expires_at"})
        TRY_STATUS_WRAP(settings_.Delete(key), std::string("delete ") + key);
    log::info("oauth tokens deleted");
    return ok();
}

Status OAuthManager::ImportClaudeCodeToken()
{
    std::string home = fs::env("USERPROFILE");
    if (home.empty()) home = fs::homeDir().value_or("");
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) home = pw->pw_dir;
        else return wrap("find home directory", Error("neither USERPROFILE nor HOME is set"));
    }
    const std::string path = fs::join(home, ".claude/.credentials.json");

    std::string text;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return wrap("read credentials.json at " + path, Error(std::strerror(errno)));
        char buf[8192];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        bool failed = std::ferror(f);
        std::fclose(f);
        OPENSSL_cleanse(buf, sizeof buf);
        if (failed) return wrap("read credentials.json at " + path, Error("read error"));
    }
    WipeOnExit wipeText(text);

    std::string access, refresh;
    std::int64_t expiresAtMs = 0;
    try {
        auto j = nlohmann::json::parse(text);
        if (j.is_object()) {
            auto oauth = j.find("claudeAiOauth");
            if (oauth != j.end() && oauth->is_object()) {
                access = stringMember(*oauth, "accessToken");
                refresh = stringMember(*oauth, "refreshToken");
                expiresAtMs = intMember(*oauth, "expiresAt");
            }
        }
    } catch (const nlohmann::json::exception& e) {
        return wrap("parse credentials.json", Error(e.what()));
    }
    WipeOnExit wipeAccess(access), wipeRefresh(refresh);
    if (access.empty()) return Error("no access token found in credentials.json");

    std::int64_t seconds = std::max<std::int64_t>(expiresAtMs / 1000 - nowSeconds(), 0);
    log::info("imported Claude Code token", {{"expiresInSeconds", static_cast<long long>(seconds)}});
    return storeTokens(access, refresh, seconds);
}

} // namespace tarnel::ai

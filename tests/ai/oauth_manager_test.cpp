/*
 * Drives OAuthManager through sign-in, refresh, import and sign-out against a scripted token
 * endpoint, with the test itself playing the browser. A login test queues its token replies, calls
 * startLogin, which takes the port and the state out of the authorize address, and then visits the
 * local callback over real HTTP. The replies must be queued before the visit, because the exchange
 * runs while the browser waits for its page. Results are read from the outcomes the done callback
 * recorded, the requests the provider saw, and the stored settings, whose tokens are decrypted
 * with the fixture's vault.
 */
#include "ai/oauth_manager.h"

#include "ai/fake_provider.h"
#include "base/encoding.h"
#include "db/migrate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

namespace tarnel::ai {
namespace {

using testing::FakeProvider;
using testing::ScriptedReply;

// Undoes form encoding: a plus is a space, and a percent sign with two characters after it is one
// byte. For example, a%2Bb%20c becomes "a+b c". A percent sign too close to the end is kept as it
// stands.
std::string formDecode(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += s[i];
    }
    return out;
}

// Splits at & and = first and decodes afterwards, so an encoded & or = inside a value does not cut
// it. A name without = gets an empty value, and the last of repeated names wins.
std::map<std::string, std::string> formFields(std::string_view query)
{
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        out[formDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
        // After the last pair there is no & left; an empty view then ends the loop.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return out;
}

// Works out the S256 challenge independently of the manager. The 32 digest bytes give 44 base64
// characters, the last a padding sign; without it 43 remain, and + and / become - and _ as the URL
// alphabet wants.
std::string base64URLOfSHA256(const std::string& text)
{
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string b = base64Encode(std::span<const std::uint8_t>(digest, sizeof digest));
    while (!b.empty() && b.back() == '=') b.pop_back();
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return b;
}

ScriptedReply reply(int status, std::string body)
{
    ScriptedReply r;
    r.status = status;
    r.chunks = {std::move(body)};
    return r;
}

class OAuthManagerTest : public ::testing::Test {
protected:
    // The tables must exist before the settings service uses the database, and the settings before
    // the manager. The vault is built straight from a fixed key, with no master password. The
    // authorize address is not contacted, as the test only keeps it.
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        settings = std::make_unique<settings::SettingsService>(db);
        ASSERT_TRUE(settings->Set("ai_oauth_token_url", provider.baseURL() + "/v1/oauth/token").ok());
        ASSERT_TRUE(settings->Set("ai_oauth_authorize_url", "https://auth.example/oauth/authorize").ok());
        std::array<std::uint8_t, 32> key{};
        key.fill(0x17);
        vault = vault::VaultService::FromKey(std::span<const std::uint8_t, 32>(key.data(), 32));
        oauth = std::make_unique<OAuthManager>(*settings);
        oauth->SetVault(vault);
    }

    // Starts a login whose browser is this test: the address is kept.
    void startLogin()
    {
        // The browser callback has run by the time StartLogin returns, since authorizeURL is read
        // right after it. The done callback comes later and takes the lock, because the outcomes
        // are also read by the test.
        auto st = oauth->StartLogin(
            [this](const std::string& url) {
                authorizeURL = url;
                return Status();
            },
            [this](Status st) {
                std::lock_guard lock(mu);
                outcomes.push_back(st.ok() ? "ok" : st.error().message());
            });
        ASSERT_TRUE(st.ok()) << st.error().message();
        auto q = authorizeURL.find('?');
        ASSERT_NE(q, std::string::npos);
        query = formFields(std::string_view(authorizeURL).substr(q + 1));
        const std::string prefix = "http://localhost:";
        ASSERT_TRUE(query["redirect_uri"].starts_with(prefix)) << query["redirect_uri"];
        port = std::stoi(query["redirect_uri"].substr(prefix.size()));
    }

    // What the browser does when the provider sends it back.
    httplib::Result visit(const std::string& pathAndQuery)
    {
        // The result is false when nothing listens on the port. Several tests use this to show
        // that the callback server has closed.
        httplib::Client browser("127.0.0.1", port);
        return browser.Get(pathAndQuery.c_str());
    }

    std::vector<std::string> doneWith()
    {
        std::lock_guard lock(mu);
        return outcomes;
    }

    std::string stored(const std::string& key) { return settings->Get(key).value(); }
    // The text is copied into a string within the same statement, while the decrypted object
    // behind the view is still alive.
    std::string decrypted(const std::string& key) { return std::string(vault->Decrypt(stored(key)).value().view()); }

    testing::TempDir dir;
    FakeProvider provider;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<settings::SettingsService> settings;
    std::shared_ptr<const vault::VaultService> vault;
    std::unique_ptr<OAuthManager> oauth;

    std::string authorizeURL;
    std::map<std::string, std::string> query;
    int port = 0;
    std::mutex mu;
    std::vector<std::string> outcomes;
};

TEST_F(OAuthManagerTest, ALoginRunsFromTheBrowserToStoredEncryptedTokens)
{
    provider.queueToken(reply(200, R"({"access_token":"at-secret-1","refresh_token":"rt-secret-1","expires_in":3600,"token_type":"Bearer"})"));
    EXPECT_FALSE(oauth->IsAuthenticated());
    startLogin();

    // The address is compared as raw text, so the order of the first parameters counts as well.
    // The fields that follow are checked in decoded form.
    EXPECT_TRUE(authorizeURL.starts_with("https://auth.example/oauth/authorize?client_id=9d1c250a-e61b-44d9-88ed-5944d1962f5e&code=true&code_challenge="))
        << authorizeURL;
    EXPECT_EQ(query["code_challenge_method"], "S256");
    EXPECT_EQ(query["response_type"], "code");
    EXPECT_EQ(query["scope"], "org:create_api_key user:profile user:inference user:sessions:claude_code user:mcp_servers");
    // Decoding would hide how the scope was written, so the raw address is checked for %3A in
    // place of the colon and a plus in place of the space.
    EXPECT_NE(authorizeURL.find("scope=org%3Acreate_api_key+user%3Aprofile+"), std::string::npos);
    EXPECT_EQ(query["redirect_uri"], "http://localhost:" + std::to_string(port) + "/callback");
    // 32 bytes in base64 without padding take 43 characters: 256 bits at 6 bits each, rounded up.
    EXPECT_EQ(query["state"].size(), 43u);
    EXPECT_EQ(query["code_challenge"].size(), 43u);

    // Taken before the exchange, this gives the stored expiry a lower bound. It must lie between
    // this time plus 3600 and the time of the check plus 3600, so a slow run does not fail.
    const std::time_t before = std::time(nullptr);
    auto res = visit("/callback?code=auth-code-1&state=" + query["state"]);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "<html><body><h2>Authenticated!</h2><p>You can close this window and return to Tarnel.</p></body></html>");
    // No waiting is needed: the outcome is already recorded when the browser has its page.
    EXPECT_EQ(doneWith(), std::vector<std::string>{"ok"});

    auto sent = provider.tokenRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body["grant_type"], "authorization_code");
    EXPECT_EQ(body["code"], "auth-code-1");
    EXPECT_EQ(body["redirect_uri"], query["redirect_uri"]);
    EXPECT_EQ(body["client_id"], "9d1c250a-e61b-44d9-88ed-5944d1962f5e");
    // The verifier is the one the challenge was made from.
    EXPECT_EQ(body["code_verifier"].get<std::string>().size(), 43u);
    // Hashing the verifier that was sent must give the challenge from the authorize address. This
    // is the check a provider makes to tie the code to the login that asked for it.
    EXPECT_EQ(base64URLOfSHA256(body["code_verifier"]), query["code_challenge"]);

    // Only vault texts reach the database.
    for (const char* key : {"ai_access_token", "ai_refresh_token"}) {
        EXPECT_TRUE(stored(key).starts_with("v1:")) << key;
        // Both scripted tokens contain the word "secret", so finding it in a stored value would
        // mean that plain text was written.
        EXPECT_EQ(stored(key).find("secret"), std::string::npos) << key;
    }
    EXPECT_EQ(decrypted("ai_refresh_token"), "rt-secret-1");
    const auto expiry = std::stoll(stored("ai_token_expires_at"));
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, std::time(nullptr) + 3600);
    EXPECT_TRUE(oauth->IsAuthenticated());
    EXPECT_EQ(oauth->GetAccessToken().value(), "at-secret-1");

    // The server answered once and is gone.
    EXPECT_FALSE(visit("/callback?code=again&state=" + query["state"]));
    EXPECT_EQ(doneWith().size(), 1u);
}

// One row for each callback that must end the login without a token. The page is what the browser
// reads, the outcome what the done callback is told, and the two are worded differently.
struct Refusal {
    const char* name;
    std::string callback; // "{state}" stands for the right state
    int status;
    std::string page;
    std::string outcome;
};

// Joins the login fixture with the table, so each row starts with a database, a provider and a
// manager of its own.
class OAuthCallbackRefusals : public OAuthManagerTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(OAuthCallbackRefusals, AnswerTheBrowserAndEndTheLogin)
{
    const auto& c = GetParam();
    startLogin();
    std::string path = c.callback;
    // The state exists only once the login has started, so the table holds a placeholder. The 7 is
    // the length of "{state}".
    if (auto at = path.find("{state}"); at != std::string::npos) path.replace(at, 7, query["state"]);
    auto res = visit(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.page);
    EXPECT_EQ(doneWith(), std::vector<std::string>{c.outcome});
    // A refused callback must not reach the token endpoint, so no code is exchanged for it.
    EXPECT_TRUE(provider.tokenRequests().empty());
    EXPECT_FALSE(oauth->IsAuthenticated());
    // Even the right state does not help after a refusal: the listener is gone and a new login is
    // needed.
    EXPECT_FALSE(visit("/callback?code=c&state=" + query["state"]));
}

// The last argument turns the row's name into the test's name. gtest accepts only letters, digits
// and underscores there, and the names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, OAuthCallbackRefusals,
    ::testing::Values(
        Refusal{"WrongState", "/callback?code=c&state=forged", 400, "State mismatch — please try logging in again.", "state mismatch"},
        Refusal{"NoState", "/callback?code=c", 400, "State mismatch — please try logging in again.", "state mismatch"},
        // The state is checked before anything the request says.
        Refusal{"ErrorWithWrongState", "/callback?error=access_denied&state=x", 400,
                "State mismatch — please try logging in again.", "state mismatch"},
        Refusal{"ErrorParameter", "/callback?error=access_denied&state={state}", 400, "Authorization error: access_denied",
                "authorization error: access_denied"},
        Refusal{"NoCode", "/callback?state={state}", 400, "No authorization code received.", "no authorization code"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OAuthManagerTest, OtherPathsAre404AndLeaveTheLoginWaiting)
{
    provider.queueToken(reply(200, R"({"access_token":"at","refresh_token":"rt","expires_in":60})"));
    startLogin();
    // Browsers ask for this icon on their own. Such a request must not use up the login, so the
    // real callback still works afterwards.
    auto favicon = visit("/favicon.ico");
    ASSERT_TRUE(favicon);
    EXPECT_EQ(favicon->status, 404);
    EXPECT_TRUE(doneWith().empty());
    auto res = visit("/callback?code=c&state=" + query["state"]);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(doneWith(), std::vector<std::string>{"ok"});
}

TEST_F(OAuthManagerTest, AVaultLockedDuringTheExchangeFailsTheLogin)
{
    provider.queueToken(reply(200, R"({"access_token":"at","refresh_token":"rt","expires_in":60})"));
    startLogin();
    // The vault goes away between the start and the callback, as when the user locks it while the
    // browser is open. Tokens could then only be stored in plain text, so the login fails instead.
    oauth->SetVault(nullptr);
    auto res = visit("/callback?code=c&state=" + query["state"]);
    ASSERT_TRUE(res);
    // The status is 500 and not 400, since the browser's request was in order. The outcome has
    // "exchange code: " in front of the message, which the page leaves out.
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "<html><body><h2>Authentication Failed</h2><pre>vault is not unlocked — cannot store tokens</pre>"
                         "<p>Check Tarnel logs for details.</p></body></html>");
    EXPECT_EQ(doneWith(), std::vector<std::string>{"exchange code: vault is not unlocked — cannot store tokens"});
    EXPECT_FALSE(oauth->IsAuthenticated());
}

TEST_F(OAuthManagerTest, ATokenEndpointThatRefusesJSONGetsTheFormEncoding)
{
    // The exchange is tried as JSON first. The 415 makes the manager send the same fields again as
    // a form, which takes the second queued reply.
    provider.queueToken(reply(415, R"({"error":"unsupported_media_type"})"));
    provider.queueToken(reply(200, R"({"access_token":"at-form","refresh_token":"rt-form","expires_in":60})"));
    startLogin();
    // The code contains an encoded plus and an encoded space. It must be decoded from the callback
    // and encoded again for the form; a bare plus in the form would be read as a space and change
    // the code.
    auto res = visit("/callback?code=a%2Bb%20c&state=" + query["state"]);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(doneWith(), std::vector<std::string>{"ok"});
    auto sent = provider.tokenRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Content-Type"), "application/x-www-form-urlencoded");
    auto form = formFields(sent[1].body);
    EXPECT_EQ(form["grant_type"], "authorization_code");
    EXPECT_EQ(form["code"], "a+b c");
    EXPECT_EQ(form["redirect_uri"], query["redirect_uri"]);
    EXPECT_EQ(form["client_id"], "9d1c250a-e61b-44d9-88ed-5944d1962f5e");
    // The second attempt has to carry the same verifier as the first, because the challenge was
    // fixed when the login started.
    EXPECT_EQ(form["code_verifier"], nlohmann::json::parse(sent[0].body)["code_verifier"]);
    EXPECT_EQ(oauth->GetAccessToken().value(), "at-form");
}

TEST_F(OAuthManagerTest, ATokenEndpointThatRefusesBothNamesBothStatuses)
{
    provider.queueToken(reply(400, R"({"error":"invalid_grant"})"));
    provider.queueToken(reply(401, R"({"error":"invalid_client"})"));
    startLogin();
    auto res = visit("/callback?code=c&state=" + query["state"]);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The error text quotes the body of the second answer only. In the page its quotation marks
    // are escaped for HTML, while the outcome below has them as they came.
    EXPECT_NE(res->body.find("token endpoint returned 400 (json) and 401 (form): {&quot;error&quot;:&quot;invalid_client&quot;}"),
              std::string::npos)
        << res->body;
    EXPECT_EQ(doneWith(), std::vector<std::string>{
                              R"(exchange code: token endpoint returned 400 (json) and 401 (form): {"error":"invalid_client"})"});
}

TEST_F(OAuthManagerTest, ANewLoginOrACancelEndsTheUnfinishedOne)
{
    startLogin();
    // The second startLogin overwrites the port, so the first is kept to show that its listener
    // has closed.
    const int firstPort = port;
    startLogin();
    EXPECT_EQ(doneWith(), std::vector<std::string>{"login cancelled"});
    EXPECT_FALSE(httplib::Client("127.0.0.1", firstPort).Get("/callback"));
    oauth->CancelLogin();
    // The first entry is from the login that was replaced, the second from the explicit cancel.
    // Each unfinished login reports its end once.
    EXPECT_EQ(doneWith(), (std::vector<std::string>{"login cancelled", "login cancelled"}));
    EXPECT_FALSE(visit("/callback"));
    oauth->CancelLogin(); // nothing left to cancel
    EXPECT_EQ(doneWith().size(), 2u);
}

TEST_F(OAuthManagerTest, ABrowserThatCannotOpenFailsTheStartAndClosesTheListener)
{
    int seenPort = 0;
    bool doneCalled = false;
    // Calls StartLogin directly, because the helper's browser succeeds and its checks expect that.
    // The port is picked out inside the callback, where the address is handed over.
    auto st = oauth->StartLogin(
        [&](const std::string& url) -> Status {
            auto fields = formFields(url.substr(url.find('?') + 1));
            seenPort = std::stoi(fields["redirect_uri"].substr(std::string("http://localhost:").size()));
            return Error("xdg-open is missing");
        },
        [&](Status) { doneCalled = true; });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "open browser: xdg-open is missing");
    // A failed start is told by the return value alone. Calling done as well would report the same
    // failure twice.
    EXPECT_FALSE(doneCalled);
    EXPECT_FALSE(httplib::Client("127.0.0.1", seenPort).Get("/callback"));
}

TEST_F(OAuthManagerTest, DestroyingTheManagerCancelsTheLogin)
{
    startLogin();
    // The destructor has to end the waiting login and report it, so both checks can follow at once
    // without waiting.
    oauth.reset();
    EXPECT_EQ(doneWith(), std::vector<std::string>{"login cancelled"});
    EXPECT_FALSE(visit("/callback"));
}

// Adds a home directory that starts without credentials. USERPROFILE is unset so that HOME decides
// where the import looks, and the directory is declared before the variable that takes its path.
class ClaudeCodeImport : public OAuthManagerTest {
protected:
    void writeCredentials(const nlohmann::json& j)
    {
        std::filesystem::create_directories(home.path() + "/.claude");
        // Opening the stream empties an existing file, so a later call replaces what an earlier
        // step wrote.
        std::ofstream(home / ".claude/.credentials.json") << j.dump();
    }
    testing::TempDir home;
    testing::ScopedEnv userProfile{"USERPROFILE", nullptr};
    testing::ScopedEnv homeEnv{"HOME", home.path().c_str()};
};

TEST_F(ClaudeCodeImport, AnExpiredTokenIsRefreshedOnFirstUseAndKeepsItsRefreshToken)
{
    const std::int64_t nowMs = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    writeCredentials({{"claudeAiOauth", {{"accessToken", "cc-access"}, {"refreshToken", "cc-refresh"}, {"expiresAt", nowMs - 3600 * 1000}}}});
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(oauth->ImportClaudeCodeToken().ok());
    // The file's expiry lies an hour in the past and is in milliseconds. What is stored is in
    // seconds and not earlier than the time of the import, so it falls between `before` and now.
    const auto expiry = std::stoll(stored("ai_token_expires_at"));
    EXPECT_GE(expiry, before);
    EXPECT_LE(expiry, std::time(nullptr));
    EXPECT_EQ(decrypted("ai_access_token"), "cc-access");
    EXPECT_TRUE(stored("ai_access_token").starts_with("v1:"));

    // An expiry of now counts as expired. The answer has no new refresh
    // token, so the old one stays.
    ASSERT_TRUE(settings->Set("ai_token_expires_at", std::to_string(std::time(nullptr))).ok());
    provider.queueToken(reply(200, R"({"access_token":"refreshed-access","expires_in":3600})"));
    auto token = oauth->GetAccessToken();
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(*token, "refreshed-access");
    auto sent = provider.tokenRequests();
    ASSERT_EQ(sent.size(), 1u);
    // A refresh is sent as a form from the start, unlike the code exchange, which begins with
    // JSON. Comparing the whole map also shows that no other field is sent.
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(formFields(sent[0].body),
              (std::map<std::string, std::string>{{"client_id", "9d1c250a-e61b-44d9-88ed-5944d1962f5e"},
                                                  {"grant_type", "refresh_token"},
                                                  {"refresh_token", "cc-refresh"}}));
    EXPECT_EQ(decrypted("ai_refresh_token"), "cc-refresh");
    EXPECT_GE(std::stoll(stored("ai_token_expires_at")), before + 3600);

    // Good for an hour now: no second refresh.
    EXPECT_EQ(oauth->GetAccessToken().value(), "refreshed-access");
    // Still one request: the second call took the stored token, whose new expiry is an hour away.
    EXPECT_EQ(provider.tokenRequests().size(), 1u);
}

TEST_F(ClaudeCodeImport, AFutureExpiryIsKeptAndUSERPROFILEComesFirst)
{
    testing::TempDir profile;
    // Replaces the fixture's unset variable for this test. The HOME directory has no credentials
    // file, so the import can succeed only by looking in USERPROFILE first.
    testing::ScopedEnv useProfile{"USERPROFILE", profile.path().c_str()};
    std::filesystem::create_directories(profile.path() + "/.claude");
    const std::int64_t at = static_cast<std::int64_t>(std::time(nullptr)) + 7200;
    std::ofstream(profile / ".claude/.credentials.json")
        << nlohmann::json{{"claudeAiOauth", {{"accessToken", "p-access"}, {"refreshToken", "p-refresh"}, {"expiresAt", at * 1000}}}}.dump();
    ASSERT_TRUE(oauth->ImportClaudeCodeToken().ok());
    // The file has the time in milliseconds and the setting has it in seconds, so at * 1000 must
    // come back as `at`, give or take two seconds.
    EXPECT_NEAR(std::stoll(stored("ai_token_expires_at")), at, 2);
    EXPECT_EQ(oauth->GetAccessToken().value(), "p-access");
    EXPECT_TRUE(provider.tokenRequests().empty());
}

TEST_F(ClaudeCodeImport, UnusableFilesAreNamed)
{
    auto st = oauth->ImportClaudeCodeToken();
    ASSERT_FALSE(st.ok());
    // The message names the full path that was tried, so the user can see which home directory was
    // used.
    EXPECT_EQ(st.error().message(), "read credentials.json at " + home.path() + "/.claude/.credentials.json: No such file or directory");

    std::filesystem::create_directories(home.path() + "/.claude");
    std::ofstream(home / ".claude/.credentials.json") << "{not json";
    st = oauth->ImportClaudeCodeToken();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("parse credentials.json: ")) << st.error().message();

    // This file is valid JSON with a refresh token but no access token. That is not enough, and
    // the failed import leaves the user signed out.
    writeCredentials({{"claudeAiOauth", {{"refreshToken", "r"}}}});
    st = oauth->ImportClaudeCodeToken();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no access token found in credentials.json");
    EXPECT_FALSE(oauth->IsAuthenticated());
}

TEST_F(OAuthManagerTest, TokensNeedTheVaultAndARefusedRefreshIsReported)
{
    EXPECT_EQ(oauth->GetAccessToken().error().message(), "no access token stored");
    ASSERT_TRUE(settings->Set("ai_access_token", vault->Encrypt("a").value()).ok());
    // An expiry of 0 is long past, so the stored access token is not handed out and a refresh is
    // tried. It stops before any request, as there is no refresh token yet.
    ASSERT_TRUE(settings->Set("ai_token_expires_at", "0").ok());
    EXPECT_EQ(oauth->GetAccessToken().error().message(), "refresh expired token: no refresh token stored");

    ASSERT_TRUE(settings->Set("ai_refresh_token", vault->Encrypt("r").value()).ok());
    provider.queueToken(reply(400, R"({"error":"invalid_grant"})"));
    // ForceRefresh gives the bare reason. When GetAccessToken starts the refresh, it puts "refresh
    // expired token: " in front, as the checks before and after this one show.
    EXPECT_EQ(oauth->ForceRefresh().error().message(), R"(token refresh returned 400: {"error":"invalid_grant"})");

    // An expiry that does not read as a number counts as long past.
    ASSERT_TRUE(settings->Set("ai_token_expires_at", "soon").ok());
    // The status is 200 but the body is not JSON, so the failure comes from reading the answer and
    // not from the endpoint's refusal.
    provider.queueToken(reply(200, "not json"));
    EXPECT_TRUE(oauth->GetAccessToken().error().message().starts_with("refresh expired token: unmarshal refresh response: "));

    oauth->SetVault(nullptr);
    EXPECT_EQ(oauth->GetAccessToken().error().message(), "vault is not unlocked");
    EXPECT_EQ(oauth->ForceRefresh().error().message(), "vault is not unlocked");
    EXPECT_TRUE(oauth->IsAuthenticated()); // the vault's state is not looked at
}

TEST_F(OAuthManagerTest, LogoutDeletesTheTokensAndSucceedsWhenSignedOut)
{
    EXPECT_TRUE(oauth->Logout().ok());
    // "v1:x" only looks like a vault text. It is enough here because neither IsAuthenticated nor
    // Logout decrypts what is stored.
    for (const char* key : {"ai_access_token", "ai_refresh_token", "ai_token_expires_at"})
        ASSERT_TRUE(settings->Set(key, "v1:x").ok());
    EXPECT_TRUE(oauth->IsAuthenticated());
    ASSERT_TRUE(oauth->Logout().ok());
    EXPECT_FALSE(oauth->IsAuthenticated());
    for (const char* key : {"ai_access_token", "ai_refresh_token", "ai_token_expires_at"}) EXPECT_EQ(stored(key), "");
}

// Needs no fixture, as IsReserved is a static check on the name. The fixture itself writes some of
// these keys with Set, so the service accepts them from inside the program.
TEST(ProviderSettings, TheEndpointKeysCannotBeWrittenFromTheWindow)
{
    for (const char* key : {"ai_api_url", "ai_oauth_authorize_url", "ai_oauth_token_url", "ai_oauth_client_id",
                            "ai_access_token", "ai_refresh_token", "ai_token_expires_at"})
        EXPECT_TRUE(settings::SettingsService::IsReserved(key)) << key;
}

} // namespace
} // namespace tarnel::ai

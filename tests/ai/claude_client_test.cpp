#include "ai/claude_client.h"

#include "ai/oauth_manager.h"
#include "ai/sse_reader.h"
#include "ai/fake_provider.h"
#include "db/migrate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnel::ai {
namespace {

using testing::FakeProvider;
using testing::ScriptedReply;

std::vector<StreamEvent> drain(StreamQueue& q)
{
    std::vector<StreamEvent> out;
    StreamEvent e;
    while (q.pop(e)) out.push_back(e);
    return out;
}

std::string describe(const std::vector<StreamEvent>& events)
{
    std::string out;
    for (const auto& e : events) {
        out += e.Type;
        if (!e.ToolID.empty() || !e.ToolName.empty()) out += "[" + e.ToolID + "/" + e.ToolName + "]";
        if (!e.Data.empty()) out += "(" + e.Data + ")";
        out += "\n";
    }
    return out;
}

std::string textOf(const std::vector<StreamEvent>& events)
{
    std::string out;
    for (const auto& e : events)
        if (e.Type == "text_delta") out += e.Data;
    return out;
}

// --- the event-stream reader on its own ---------------------------------------

struct ReaderCase {
    const char* name;
    std::string body;
    std::string events; // as describe() writes them
    bool ended;         // message_stop or an error event seen
};

class SSEReaderCases : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(SSEReaderCases, GiveTheseEventsWhetherTheBytesComeWholeOrOneByOne)
{
    const auto& c = GetParam();
    for (std::size_t step : {c.body.size() + 1, std::size_t(1), std::size_t(7)}) {
        std::vector<StreamEvent> got;
        SSEReader reader([&](StreamEvent e) {
            got.push_back(std::move(e));
            return true;
        });
        for (std::size_t i = 0; i < c.body.size() && !reader.stopped(); i += step)
            ASSERT_TRUE(reader.feed(std::string_view(c.body).substr(i, step)).ok());
        ASSERT_TRUE(reader.finish().ok());
        EXPECT_EQ(describe(got), c.events) << "fed in blocks of " << step;
        EXPECT_EQ(reader.ended(), c.ended);
    }
}

const std::string delta = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})";

INSTANTIATE_TEST_SUITE_P(
    Bodies, SSEReaderCases,
    ::testing::Values(
        ReaderCase{"DataBeforeAnyEventIsDropped", "data: " + delta + "\n\nevent: content_block_delta\ndata: " + delta + "\n",
                   "text_delta(hi)\n", false},
        ReaderCase{"EventWithoutSpaceIsIgnoredAndTheNameStays",
                   "event: content_block_delta\nevent:message_stop\ndata: " + delta + "\n\ndata: " + delta + "\n",
                   "text_delta(hi)\ntext_delta(hi)\n", false},
        ReaderCase{"CarriageReturnsBeforeLineFeedsAreDropped",
                   "event: content_block_delta\r\ndata: " + delta + "\r\n\r\nevent: message_stop\r\ndata: {}\r\n",
                   "text_delta(hi)\n", true},
        ReaderCase{"ToolUseStartWithEmptyInput",
                   "event: content_block_start\ndata: "
                   R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"run_command","input":{}}})"
                   "\n",
                   "tool_use_start[toolu_1/run_command]\n", false},
        ReaderCase{"EmptyTextBlockStartGivesNothingButTextInOneDoes",
                   "event: content_block_start\ndata: "
                   R"({"index":0,"content_block":{"type":"text","text":""}})"
                   "\ndata: "
                   R"({"index":0,"content_block":{"type":"text","text":"pre"}})"
                   "\n",
                   "text_delta(pre)\n", false},
        ReaderCase{"DeltasCarryTheCurrentToolCall",
                   FakeProvider::toolReply({{"toolu_a", "read_screen", R"({"lines":20})"}, {"toolu_b", "run_command", R"({"command":"ls"})"}}),
                   "usage({\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":0,\"input_tokens\":10,\"output_tokens\":1})\n"
                   "tool_use_start[toolu_a/read_screen]\n"
                   "tool_use_delta[toolu_a/read_screen]\n"
                   "tool_use_delta[toolu_a/read_screen]({\"li)\n"
                   "tool_use_delta[toolu_a/read_screen](nes\")\n"
                   "tool_use_delta[toolu_a/read_screen](:20})\n"
                   "tool_use_start[toolu_b/run_command]\n"
                   "tool_use_delta[toolu_b/run_command]\n"
                   "tool_use_delta[toolu_b/run_command]({\"com)\n"
                   "tool_use_delta[toolu_b/run_command](mand\")\n"
                   "tool_use_delta[toolu_b/run_command](:\"ls\")\n"
                   "tool_use_delta[toolu_b/run_command](})\n"
                   "done({\"delta\":{\"stop_reason\":\"tool_use\",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":{\"output_tokens\":5}})\n",
                   true},
        ReaderCase{"InputDeltaBeforeAnyToolCallHasNoID",
                   "event: content_block_delta\ndata: "
                   R"({"delta":{"type":"input_json_delta","partial_json":"{}"}})"
                   "\n",
                   "tool_use_delta({})\n", false},
        ReaderCase{"ErrorPayloadIsPassedOnUnchangedAndEndsTheStream",
                   "event: error\ndata: {\"type\": \"error\",  \"error\":{\"type\":\"overloaded_error\"}}\n\nevent: content_block_delta\ndata: " +
                       delta + "\n",
                   "error({\"type\": \"error\",  \"error\":{\"type\":\"overloaded_error\"}})\n", true},
        ReaderCase{"MessageStopEndsTheStream",
                   "event: message_stop\ndata: {}\n\nevent: content_block_delta\ndata: " + delta + "\n", "", true},
        ReaderCase{"UnreadableBlocksAreSkipped",
                   "event: content_block_start\ndata: {not json\nevent: content_block_delta\ndata: [1,\ndata: " + delta + "\n",
                   "text_delta(hi)\n", false},
        ReaderCase{"PingCommentsAndOtherFieldsCarryNothing",
                   ": keep-alive\nevent: ping\ndata: {}\nid: 7\nretry: 100\nevent: content_block_stop\ndata: {}\n", "", false},
        ReaderCase{"ALastLineWithoutLineFeedCounts", "event: content_block_delta\ndata: " + delta, "text_delta(hi)\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSEReader, ALineOverSixtyFourKiBStopsTheReading)
{
    std::vector<StreamEvent> got;
    SSEReader reader([&](StreamEvent e) {
        got.push_back(std::move(e));
        return true;
    });
    // 65,535 bytes and the line feed fit; one byte more does not.
    std::string fits = "data: " + std::string(SSEReader::maxLine - 7, 'x') + "\n";
    ASSERT_EQ(fits.size(), SSEReader::maxLine);
    EXPECT_TRUE(reader.feed(fits).ok());
    std::string over = "data: " + std::string(SSEReader::maxLine - 6, 'x');
    auto st = reader.feed(over);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(reader.stopped());
    EXPECT_FALSE(reader.ended());
}

TEST(SSEReader, AConsumerThatSaysNoStopsIt)
{
    int calls = 0;
    SSEReader reader([&](StreamEvent) { return ++calls < 2; });
    ASSERT_TRUE(reader.feed(FakeProvider::textReply("one two three four")).ok());
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(reader.stopped());
    EXPECT_FALSE(reader.ended());
}

// --- the client against the stand-in provider --------------------------------

class ClaudeClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        settings = std::make_unique<settings::SettingsService>(db);
        ASSERT_TRUE(settings->Set("ai_api_url", provider.baseURL()).ok());
        ASSERT_TRUE(settings->Set("ai_oauth_token_url", provider.baseURL() + "/v1/oauth/token").ok());
        std::array<std::uint8_t, 32> key{};
        key.fill(0x42);
        vault = vault::VaultService::FromKey(std::span<const std::uint8_t, 32>(key.data(), 32));
        oauth = std::make_unique<OAuthManager>(*settings);
        oauth->SetVault(vault);
        client = std::make_unique<ClaudeClient>(*settings, oauth.get());
    }

    // Signs in as an import would: an access token good for an hour.
    void signIn(const std::string& access, const std::string& refresh)
    {
        ASSERT_TRUE(settings->Set("ai_access_token", vault->Encrypt(access).value()).ok());
        ASSERT_TRUE(settings->Set("ai_refresh_token", vault->Encrypt(refresh).value()).ok());
        ASSERT_TRUE(settings->Set("ai_token_expires_at", std::to_string(std::time(nullptr) + 3600)).ok());
    }

    static ScriptedReply ok(std::string body)
    {
        ScriptedReply r;
        r.chunks = {std::move(body)};
        return r;
    }
    static ScriptedReply refused(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        ScriptedReply r;
        r.status = status;
        r.chunks = {std::move(body)};
        r.headers = std::move(headers);
        return r;
    }

    std::vector<Message> history() const
    {
        return {Message{"user", {ContentBlock::text("what is in /etc?")}},
                Message{"assistant", {ContentBlock::text("Let me look."), ContentBlock::toolUse("toolu_1", "run_command", R"({"command":"ls /etc"})")}},
                Message{"user", {ContentBlock::toolResult("toolu_1", {ContentBlock::text("hosts\npasswd")}, false)}}};
    }
    std::vector<Tool> tools() const
    {
        return {Tool{"run_command", "Runs a command", R"({"type":"object"})"},
                Tool{"read_screen", "Reads the screen", R"({"type":"object"})"}};
    }

    testing::TempDir dir;
    FakeProvider provider;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<settings::SettingsService> settings;
    std::shared_ptr<const vault::VaultService> vault;
    std::unique_ptr<OAuthManager> oauth;
    std::unique_ptr<ClaudeClient> client;
};

TEST_F(ClaudeClientTest, StreamsAReplyAndSendsTheRequestTheProviderExpects)
{
    client->SetAPIKey("sk-ant-test");
    provider.queueMessages(ok(FakeProvider::textReply("The folder holds hosts and passwd.", 321, 12)));
    auto messages = history();
    auto q = client->SendMessage(messages, tools(), "You are a terminal copilot.");
    ASSERT_TRUE(q.ok()) << q.error().message();
    auto events = drain(**q);
    EXPECT_TRUE((*q)->closed());

    ASSERT_GE(events.size(), 3u) << describe(events);
    EXPECT_EQ(events.front().Type, "usage");
    EXPECT_EQ(nlohmann::json::parse(events.front().Data)["input_tokens"], 321);
    EXPECT_EQ(textOf(events), "The folder holds hosts and passwd.");
    EXPECT_GT(std::count_if(events.begin(), events.end(), [](auto& e) { return e.Type == "text_delta"; }), 1);
    EXPECT_EQ(events.back().Type, "done");
    EXPECT_EQ(nlohmann::json::parse(events.back().Data)["usage"]["output_tokens"], 12);

    auto seen = provider.messagesRequests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& req = seen[0];
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("x-api-key"), "sk-ant-test");
    EXPECT_FALSE(req.has("Authorization"));
    EXPECT_FALSE(req.has("anthropic-beta"));

    auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(body["model"], "claude-sonnet-4-20250514");
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["stream"], true);
    const nlohmann::json ephemeral = {{"type", "ephemeral"}};
    EXPECT_EQ(body["system"], nlohmann::json::array({{{"type", "text"}, {"text", "You are a terminal copilot."}, {"cache_control", ephemeral}}}));
    // The cache mark sits on the last tool and on the newest turn's last
    // block, nowhere else.
    ASSERT_EQ(body["tools"].size(), 2u);
    EXPECT_FALSE(body["tools"][0].contains("cache_control"));
    EXPECT_EQ(body["tools"][1]["cache_control"], ephemeral);
    EXPECT_EQ(body["tools"][1]["input_schema"], nlohmann::json::parse(R"({"type":"object"})"));
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_EQ(body["messages"][2]["content"].back()["cache_control"], ephemeral);
    EXPECT_EQ(body["messages"][2]["content"].back()["tool_use_id"], "toolu_1");
    std::size_t marks = 0;
    for (auto at = req.body.find("cache_control"); at != std::string::npos; at = req.body.find("cache_control", at + 1)) ++marks;
    EXPECT_EQ(marks, 3u);
    for (int i : {0, 1})
        for (const auto& block : body["messages"][i]["content"]) EXPECT_FALSE(block.contains("cache_control"));
    // The caller's history is not touched.
    nlohmann::json before = history(), after = messages;
    EXPECT_EQ(before, after);
}

TEST_F(ClaudeClientTest, LeavesOutAnEmptySystemPromptAndToolListAndUsesTheModelSet)
{
    client->SetAPIKey("sk-ant-test");
    client->SetModel("claude-opus-4-20250514");
    EXPECT_EQ(client->Model(), "claude-opus-4-20250514");
    provider.queueMessages(ok(FakeProvider::textReply("hi")));
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "");
    ASSERT_TRUE(q.ok()) << q.error().message();
    drain(**q);
    auto body = nlohmann::json::parse(provider.messagesRequests().at(0).body);
    EXPECT_EQ(body["model"], "claude-opus-4-20250514");
    EXPECT_FALSE(body.contains("system"));
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"]["type"], "ephemeral");
}

struct AuthCase {
    const char* name;
    bool signedIn;
    bool vaultOpen;
    const char* apiKey;
    std::string authorization; // "" for none
    std::string beta;
    std::string xAPIKey;
    std::string failure; // "" when the request goes out
};

class ClaudeClientAuth : public ClaudeClientTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(ClaudeClientAuth, ChoosesTheCredential)
{
    const auto& c = GetParam();
    if (c.signedIn) signIn("oauth-access-1", "oauth-refresh-1");
    if (!c.vaultOpen) oauth->SetVault(nullptr);
    if (*c.apiKey) client->SetAPIKey(c.apiKey);
    provider.queueMessages(ok(FakeProvider::textReply("ok")));
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "");
    if (!c.failure.empty()) {
        ASSERT_FALSE(q.ok());
        EXPECT_EQ(q.error().message(), c.failure);
        EXPECT_TRUE(provider.messagesRequests().empty());
        return;
    }
    ASSERT_TRUE(q.ok()) << q.error().message();
    drain(**q);
    auto req = provider.messagesRequests().at(0);
    EXPECT_EQ(req.header("Authorization"), c.authorization);
    EXPECT_EQ(req.header("anthropic-beta"), c.beta);
    EXPECT_EQ(req.header("x-api-key"), c.xAPIKey);
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, ClaudeClientAuth,
    ::testing::Values(
        AuthCase{"OAuthWinsOverTheKey", true, true, "sk-ant-key", "Bearer oauth-access-1", "oauth-2025-04-20", "", ""},
        AuthCase{"OAuthAlone", true, true, "", "Bearer oauth-access-1", "oauth-2025-04-20", "", ""},
        AuthCase{"KeyAlone", false, true, "sk-ant-key", "", "", "sk-ant-key", ""},
        AuthCase{"LockedVaultFallsBackToTheKey", true, false, "sk-ant-key", "", "", "sk-ant-key", ""},
        AuthCase{"Nothing", false, true, "", "", "", "",
                 "set auth header: no authentication method available — log in via OAuth or set an API key"},
        AuthCase{"LockedVaultAndNoKey", true, false, "", "", "", "",
                 "set auth header: no authentication method available — log in via OAuth or set an API key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClaudeClientTest, ARefusalCarriesTheStatusAndTheBody)
{
    client->SetAPIKey("sk-ant-wrong");
    const std::string body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    provider.queueMessages(refused(401, body));
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "API returned 401: " + body);
    EXPECT_EQ(provider.messagesRequests().size(), 1u);
    EXPECT_TRUE(provider.tokenRequests().empty());
}

TEST_F(ClaudeClientTest, A401OnTheOAuthTokenRefreshesItOnceAndSendsAgain)
{
    signIn("stale-access", "refresh-1");
    provider.queueMessages(refused(401, R"({"type":"error","error":{"type":"authentication_error","message":"expired"}})"));
    provider.queueToken(ok(R"({"access_token":"fresh-access","refresh_token":"refresh-2","expires_in":3600,"token_type":"Bearer"})"));
    provider.queueMessages(ok(FakeProvider::textReply("welcome back")));
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "");
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(textOf(drain(**q)), "welcome back");

    auto sent = provider.messagesRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer stale-access");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer fresh-access");
    auto refresh = provider.tokenRequests();
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_NE(refresh[0].body.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_NE(refresh[0].body.find("refresh_token=refresh-1"), std::string::npos);
}

TEST_F(ClaudeClientTest, ASecond401AfterTheRefreshFails)
{
    signIn("stale-access", "refresh-1");
    const std::string body = R"({"type":"error","error":{"type":"authentication_error","message":"no"}})";
    provider.queueMessages(refused(401, body));
    provider.queueToken(ok(R"({"access_token":"fresh-access","refresh_token":"refresh-2","expires_in":3600})"));
    provider.queueMessages(refused(401, body));
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "");
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "API returned 401: " + body);
    EXPECT_EQ(provider.messagesRequests().size(), 2u);
    EXPECT_EQ(provider.tokenRequests().size(), 1u);
}

TEST_F(ClaudeClientTest, ABusyProviderIsAskedAgainAfterTheWaitItNames)
{
    client->SetAPIKey("sk-ant-test");
    provider.queueMessages(refused(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", {{"retry-after", "1"}}));
    provider.queueMessages(ok(FakeProvider::textReply("done waiting")));
    std::vector<std::tuple<int, int, std::string>> told;
    SendOptions options;
    options.onRetry = [&](int attempt, int delayMs, std::string reason) { told.emplace_back(attempt, delayMs, reason); };
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "", options);
    ASSERT_TRUE(q.ok()) << q.error().message();
    EXPECT_EQ(textOf(drain(**q)), "done waiting");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::make_tuple(1, 1000, std::string("The AI service is busy (429); trying again in 1 s.")));
    EXPECT_EQ(provider.messagesRequests().size(), 2u);
}

TEST_F(ClaudeClientTest, GivesUpAfterFourRetries)
{
    client->SetAPIKey("sk-ant-test");
    const std::string overloaded = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
    // A 500 that says it is overloaded counts as busy too.
    provider.queueMessages(refused(500, overloaded, {{"retry-after", "0"}}));
    for (int i = 0; i < 4; ++i) provider.queueMessages(refused(529, overloaded, {{"retry-after", "0"}}));
    provider.queueMessages(ok(FakeProvider::textReply("never read")));
    std::vector<int> attempts;
    SendOptions options;
    options.onRetry = [&](int attempt, int delayMs, std::string) {
        attempts.push_back(attempt);
        EXPECT_EQ(delayMs, 0);
    };
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "", options);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "API returned 529: " + overloaded);
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(provider.messagesRequests().size(), 5u);
}

TEST_F(ClaudeClientTest, ACancelDuringTheWaitEndsTheRequest)
{
    client->SetAPIKey("sk-ant-test");
    provider.queueMessages(refused(503, "{}", {{"retry-after", "30"}}));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    SendOptions options;
    options.cancel = cancel;
    options.onRetry = [&](int, int delayMs, std::string reason) {
        EXPECT_EQ(delayMs, 30000);
        EXPECT_EQ(reason, "The AI service is busy (503); trying again in 30 s.");
        *cancel = true;
    };
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "", options);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "cancelled by the user");
    EXPECT_EQ(provider.messagesRequests().size(), 1u);
}

TEST_F(ClaudeClientTest, AnUnreachableProviderFailsTheSend)
{
    client->SetAPIKey("sk-ant-test");
    ASSERT_TRUE(settings->Set("ai_api_url", "http://127.0.0.1:1").ok());
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "");
    ASSERT_FALSE(q.ok());
    EXPECT_TRUE(q.error().message().starts_with("send request: ")) << q.error().message();
}

struct StreamEndCase {
    const char* name;
    ScriptedReply reply;
    std::string lastEvent; // the type of the last event
    std::string lastData;  // "" to leave unchecked
    int errors;            // how many error events
};

class ClaudeClientStreamEnd : public ClaudeClientTest, public ::testing::WithParamInterface<StreamEndCase> {};

TEST_P(ClaudeClientStreamEnd, ClosesTheQueueWithTheRightLastWord)
{
    const auto& c = GetParam();
    client->SetAPIKey("sk-ant-test");
    provider.queueMessages(c.reply);
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "");
    ASSERT_TRUE(q.ok()) << q.error().message();
    auto events = drain(**q);
    EXPECT_TRUE((*q)->closed());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Type, c.lastEvent) << describe(events);
    if (!c.lastData.empty()) {
        EXPECT_EQ(events.back().Data, c.lastData);
    }
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.Type == "error"; }), c.errors)
        << describe(events);
}

ScriptedReply streamed(std::vector<std::string> chunks, bool cut = false)
{
    ScriptedReply r;
    r.chunks = std::move(chunks);
    r.delayMs = 1;
    r.cut = cut;
    return r;
}

std::string withoutStop()
{
    std::string all = FakeProvider::textReply("almost there");
    return all.substr(0, all.find("event: message_stop"));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClaudeClientStreamEnd,
    ::testing::Values(
        StreamEndCase{"MessageStop", streamed(FakeProvider::pieces(FakeProvider::textReply("all of it"))), "done", "", 0},
        StreamEndCase{"BodyEndsWithoutMessageStop", streamed({withoutStop()}), "done", "", 0},
        StreamEndCase{"ConnectionCutMidStream", streamed({withoutStop().substr(0, 400)}, true), "error", "", 1},
        StreamEndCase{"ErrorEventPassedOnUnchanged",
                      streamed({FakeProvider::textReply("x").substr(0, 300) + "\n\n" +
                                FakeProvider::errorEvent("overloaded_error", "Overloaded")}),
                      "error", R"({"error":{"message":"Overloaded","type":"overloaded_error"},"type":"error"})", 1},
        StreamEndCase{"LineOverSixtyFourKiB",
                      streamed({"event: content_block_delta\n", "data: " + std::string(70000, 'x') + "\n\n",
                                "event: message_stop\ndata: {}\n\n"}),
                      "error", "", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClaudeClientTest, CancelMidStreamEndsItWithOneErrorAndClosesTheQueue)
{
    client->SetAPIKey("sk-ant-test");
    ScriptedReply held;
    held.chunks = {withoutStop()};
    held.hold = true; // the provider would go on; only the cancel ends it
    provider.queueMessages(held);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    SendOptions options;
    options.cancel = cancel;
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "", options);
    ASSERT_TRUE(q.ok()) << q.error().message();

    std::vector<StreamEvent> events;
    StreamEvent e;
    while ((*q)->pop(e)) {
        events.push_back(e);
        if (e.Type == "done") *cancel = true; // everything sent so far has arrived
    }
    EXPECT_TRUE((*q)->closed());
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].Type, "done");
    EXPECT_EQ(events.back().Type, "error");
    EXPECT_EQ(events.back().Data, "cancelled by the user");
    provider.release();
}

TEST_F(ClaudeClientTest, ACancelWhileWaitingForTheStatusFailsTheSend)
{
    // A peer that takes the connection and never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_TRUE(settings->Set("ai_api_url", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).ok());

    client->SetAPIKey("sk-ant-test");
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    SendOptions options;
    options.cancel = cancel;
    std::thread user([&] {
        // Once the request is in the peer's queue, the user gives up.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 10000);
        *cancel = true;
    });
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "", options);
    user.join();
    ::close(fd);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "cancelled by the user");
}

TEST_F(ClaudeClientTest, ACancelBeforeSendingFailsAtOnce)
{
    client->SetAPIKey("sk-ant-test");
    SendOptions options;
    options.cancel = std::make_shared<std::atomic<bool>>(true);
    auto q = client->SendMessage({Message{"user", {ContentBlock::text("hello")}}}, {}, "", options);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), "cancelled by the user");
    EXPECT_TRUE(provider.messagesRequests().empty());
}

} // namespace
} // namespace tarnel::ai

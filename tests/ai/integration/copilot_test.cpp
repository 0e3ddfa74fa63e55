// The copilot through the facade, as the window drives it: a stand-in AI
// provider on loopback scripts the model's replies, and the tools act on a
// real sshd and a real RDP server. Approvals are answered through the bound
// call, as the page answers them.

#include <gtest/gtest.h> // before Xlib (through the X canvas), whose macros clash with it

#include "app/tarnel_app.h"

#include "ai/fake_provider.h"
#include "app/bindings.h"
#include "base/log.h"
#include "support/eventually.h"
#include "support/rdp_server.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/x_canvas.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tarnel::app {
namespace {

using nlohmann::json;
using testing::FakeProvider;
using testing::ScriptedReply;
using testing::SshdServer;
using testing::eventually;

// Stands in for the window: every copilot event it was sent.
struct Page : bridge::EventSink {
    // A turn runs on a task of its own while the test polls from another thread, so both lists
    // change under the lock. Events with other names are dropped.
    void emit(std::string name, std::string value) override
    {
        std::lock_guard lock(mu);
        if (name == "copilot:event") events.push_back(json::parse(value));
        if (name == "copilot:session-opened") opened.push_back(json::parse(value));
    }
    // Returns copies in the order of arrival, so a caller can keep the result while new events
    // come in, and index n stays the nth event of that kind.
    std::vector<json> ofKind(const std::string& kind)
    {
        std::lock_guard lock(mu);
        std::vector<json> out;
        for (auto& e : events)
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    std::mutex mu;
    std::vector<json> events;
    std::vector<json> opened;
};

// Packs the whole body into one chunk. Tests pass `when` to tie a reply to something that must
// happen first, such as a command's output reaching the copilot's buffer.
ScriptedReply sse(std::string body, std::function<bool()> when = {})
{
    ScriptedReply r;
    r.chunks = {std::move(body)};
    r.when = std::move(when);
    return r;
}

class CopilotTest : public ::testing::Test {
protected:
    // The order matters. The log has its file before the app exists, the services are bound before
    // `call` is used, and the vault is created before the token import, which stores encrypted
    // tokens. The two provider addresses go straight to the settings service, because the window
    // may not write those keys.
    void SetUp() override
    {
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
        app = TarnelApp::New("test").value();
        (void)app->Settings().Set("ssh_host_key_policy", "accept-new");
        app->SetShellApp(&page);
        bindServices(registry, *app);
        ASSERT_TRUE(app->CreateVault("master-password").ok());
        ASSERT_TRUE(app->Settings().Set("ai_api_url", provider.baseURL()).ok());
        ASSERT_TRUE(app->Settings().Set("ai_oauth_token_url", provider.baseURL() + "/v1/oauth/token").ok());
        // Signed in as Claude Code left it, with a token good for an hour.
        std::filesystem::create_directories(std::filesystem::path(dir.path()) / ".claude");
        // The expiry is in milliseconds: now plus 3600 seconds, times 1000. The stream is a
        // temporary that closes at the end of the statement, so the file is complete when the
        // import reads it.
        std::ofstream(std::filesystem::path(dir.path()) / ".claude" / ".credentials.json")
            << json{{"claudeAiOauth", {{"accessToken", "access-1"}, {"refreshToken", "refresh-1"},
                                          {"expiresAt", (std::time(nullptr) + 3600) * 1000LL}}}}.dump();
        ASSERT_TRUE(call("internal/app.TarnelApp.ImportClaudeCodeToken", json::array()).ok);
    }
    // The app goes first, while the log file is still open for whatever it writes on its way out.
    // The log lets go of the file before it is closed. The registry was bound to this app, so
    // `call` must not be used after the reset.
    void TearDown() override
    {
        app.reset();
        log::setOutput(nullptr);
        if (logFile) std::fclose(logFile);
    }

    // Arguments are positional in a JSON array. A braced list such as {conv} becomes an array of
    // one, but empty braces would make null, which is why calls without arguments pass
    // json::array().
    bridge::Reply call(const std::string& method, json args) { return registry.invoke(std::string(modulePath) + method, args); }

    std::string newConversation() { return json::parse(call("internal/ai.AIService.NewConversation", json::array()).text).get<std::string>(); }

    // Sends a message as the page does, on a task of its own.
    std::future<bridge::Reply> send(const std::string& conversation, const std::string& text)
    {
        // The strings are captured by value, as the task can outlive the caller's temporaries. The
        // separate thread lets a test answer approvals or cancel while SendMessage is still
        // blocked. A future from std::async waits in its destructor, so a test that returns early
        // still waits for its turn to end.
        return std::async(std::launch::async,
            [this, conversation, text] { return call("internal/ai.AIService.SendMessage", {conversation, text}); });
    }
    // Waits for the turn and uses up the future, so it works once for each send. After a failure
    // it returns null, on which a check like r["text"] compares unequal instead of throwing. Tests
    // that expect a failure call get() themselves.
    json reply(std::future<bridge::Reply>& f)
    {
        auto r = f.get();
        EXPECT_TRUE(r.ok) << r.text;
        return r.ok ? json::parse(r.text) : json();
    }
    // The next approval the page was asked for, answered through the bound call.
    json answerNext(std::size_t index, json answer)
    {
        // The index counts approvals over the whole test, not within one turn: the third write of
        // a test waits for index 2, that is for more than two approvals. The id in the event links
        // the answer to its question.
        EXPECT_TRUE(eventually([&] { return page.ofKind("approval").size() > index; }, std::chrono::seconds(15)));
        auto asked = page.ofKind("approval").at(index);
        auto r = call("internal/ai.AIService.AnswerApproval", {asked["approvalId"], answer});
        EXPECT_TRUE(r.ok) << r.text;
        return asked;
    }
    // Reads the history as stored, which can differ from what a request carries; for the latter
    // see lastTurnSent.
    std::vector<json> messages(const std::string& conversation)
    {
        return json::parse(call("internal/ai.AIService.GetMessages", {conversation}).text).get<std::vector<json>>();
    }
    // What the provider was sent as the tool results of the request n.
    json lastTurnSent(std::size_t request)
    {
        // Requests are numbered from 0 across all turns of the test. In the request that follows a
        // tool call, the last message is the user turn with the tool results.
        auto body = json::parse(provider.messagesRequests().at(request).body);
        return body["messages"].back();
    }

    // Options are stored as JSON text, which is how a test sets flags like copilotReadOnly.
    // Without a credential the connection is saved with none, as the RDP test does.
    std::int64_t addConnection(const std::string& protocol, int port, json options = json::object(),
        std::optional<std::int64_t> credential = std::nullopt)
    {
        connections::CreateConnectionInput in;
        in.Name = protocol + "-box";
        in.Hostname = "127.0.0.1";
        in.Port = port;
        in.Protocol = protocol;
        in.Options = options.dump();
        in.CredentialID = credential;
        return app->Connections().CreateConnection(in).value().ID;
    }
    // Whether the copilot's copy of the session's screen holds text.
    bool shellShows(const std::string& id, const std::string& text)
    {
        // The search goes line by line, so a text that the terminal broke over two lines would not
        // be found. Keep the markers short against the 120 columns that openShell asks for.
        for (const auto& line : app->Copilot().GetBuffer(id)->ReadAll())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    // Stores the login in the vault, connects and attaches a view. The check is EXPECT because
    // gtest's ASSERT macros return without a value and so cannot stand in a function that returns
    // one.
    std::string openShell(SshdServer& server, json options = json::object())
    {
        auto cred = app->CreatePassword("login", SshdServer::user, SshdServer::password, "").value().id;
        auto id = app->ConnectSSH(addConnection("ssh", server.port(), options, cred), 120, 40);
        EXPECT_TRUE(id.ok()) << id.error().message();
        app->AttachView(*id);
        return *id;
    }

    // Members are built in this order: the directory first, then the variables that point into it,
    // then the provider and the page. The app is made later, in SetUp, when all of these are in
    // place.
    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    testing::ScopedEnv home{"HOME", dir.path().c_str()};
    testing::ScopedEnv profile{"USERPROFILE", ""};
    std::FILE* logFile = nullptr;
    FakeProvider provider;
    Page page;
    std::unique_ptr<TarnelApp> app;
    bridge::Registry registry;
};

TEST_F(CopilotTest, ATextReplyIsStoredStreamedToThePageAndCounted)
{
    // Replies are queued before the message is sent, since the provider has to have an answer
    // ready when the request arrives. The counts 120 and 35 come back below as the conversation's
    // tokensIn and tokensOut.
    provider.queueMessages(sse(FakeProvider::textReply("All systems nominal.", 120, 35)));
    auto conv = newConversation();
    auto f = send(conv, "Status report");
    auto r = reply(f);
    EXPECT_EQ(r["text"], "All systems nominal.");
    // A turn without tools leaves the field out altogether; it does not send an empty list.
    EXPECT_FALSE(r.contains("toolCalls"));

    auto history = messages(conv);
    // The user's message is entry 0, so the assistant's reply is entry 1.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1]["role"], "assistant");
    EXPECT_EQ(history[1]["content"][0]["text"], "All systems nominal.");
    // The text may arrive in one event or in several, so the pieces are joined in order and only
    // the sum is compared.
    std::string streamed;
    for (auto& e : page.ofKind("text")) streamed += e["text"].get<std::string>();
    EXPECT_EQ(streamed, "All systems nominal.");

    auto list = json::parse(call("internal/ai.AIService.ListConversations", json::array()).text);
    // The conversation was created without a title; it takes the text of its first message.
    EXPECT_EQ(list[0]["title"], "Status report");
    EXPECT_EQ(list[0]["tokensIn"], 120);
    EXPECT_EQ(list[0]["tokensOut"], 35);

    // What went over the wire: the bearer token, the catalogue, the prompt.
    auto sent = provider.messagesRequests().at(0);
    auto auth = sent.headers.find("Authorization");
    ASSERT_NE(auth, sent.headers.end());
    EXPECT_EQ(auth->second, "Bearer access-1");
    auto body = json::parse(sent.body);
    // This is the size of the whole tool catalogue. Adding or removing a tool means changing the
    // number here too.
    EXPECT_EQ(body["tools"].size(), 16u);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // prompt begins with this sentence.
    EXPECT_EQ(body["system"][0]["text"].get<std::string>().rfind(
                  "You are the XO (Executive Officer) aboard the Tarnel command station.", 0),
        0u);
}

TEST_F(CopilotTest, AnAPIKeyInTheVaultSignsInAndTheActiveTabIsNamedToTheModel)
{
    // Signed out of the provider, an API key is enough; it is stored sealed.
    ASSERT_TRUE(call("internal/ai.AIService.Logout", json::array()).ok);
    // Bound calls answer in JSON text, so the boolean is compared as a string.
    EXPECT_EQ(call("internal/ai.AIService.IsAuthenticated", json::array()).text, "false");
    // The spaces around the key are deliberate. The request header below carries the key without
    // them, so they are trimmed on the way in.
    ASSERT_TRUE(call("internal/ai.AIService.SetAPIKey", {"  sk-test-key-1234  "}).ok);
    EXPECT_EQ(call("internal/ai.AIService.IsAuthenticated", json::array()).text, "true");
    EXPECT_EQ(app->Settings().Get("ai_api_key").value().rfind("v1:", 0), 0u);
    // The general settings call of the window refuses this key; SetAPIKey is the way in, because
    // it seals the value before storing it.
    EXPECT_FALSE(call("internal/settings.SettingsService.Set", {"ai_api_key", "x"}).ok);

    auto conv = newConversation();
    provider.queueMessages(sse(FakeProvider::textReply("Keyed.")));
    auto f = std::async(std::launch::async, [&] {
        return call("internal/ai.AIService.SendMessageTo", {conv, "Hello", "no-such-session"});
    });
    EXPECT_EQ(reply(f)["text"], "Keyed.");
    auto sent = provider.messagesRequests().back();
    auto key = sent.headers.find("x-api-key");
    ASSERT_NE(key, sent.headers.end());
    EXPECT_EQ(key->second, "sk-test-key-1234");
    // The two ways to sign in exclude each other: a request with x-api-key carries no bearer
    // token.
    EXPECT_EQ(sent.headers.count("Authorization"), 0u);
    // A session nobody knows adds no hint.
    EXPECT_EQ(json::parse(sent.body)["messages"][0]["content"].size(), 1u);

    // Locked, the key is out of reach; signing out removes it.
    app->Lock();
    // Sealing needs the vault, so a new key is refused while it is locked. The vault is opened
    // again before the sign-out that follows.
    EXPECT_FALSE(call("internal/ai.AIService.SetAPIKey", {"sk-other"}).ok);
    ASSERT_TRUE(app->Unlock("master-password").ok());
    ASSERT_TRUE(call("internal/ai.AIService.Logout", json::array()).ok);
    EXPECT_EQ(app->Settings().Get("ai_api_key").value(), "");
    EXPECT_FALSE(json::parse(call("internal/ai.AIService.RedactionPatterns", json::array()).text).empty());
}

TEST_F(CopilotTest, ToolCallsRunInOrderFailuresGoBackToTheModelAndTheRoundsAreBounded)
{
    // Two calls in one turn, one of them failing; then the answer.
    provider.queueMessages(sse(FakeProvider::toolReply(
        {{"tu1", "list_sessions", "{}"}, {"tu2", "no_such_tool", R"({"x":1})"}}, "Looking.")));
    // The turn takes two requests. The first reply asks for the tools, the second comes after
    // their results were sent and ends the turn because it asks for none.
    provider.queueMessages(sse(FakeProvider::textReply("Nothing is open.")));
    auto conv = newConversation();
    auto f = send(conv, "What is open?");
    auto r = reply(f);
    // The texts of all rounds are joined with nothing between them, so "Looking." and "Nothing is
    // open." run together.
    EXPECT_EQ(r["text"], "Looking.Nothing is open.");
    ASSERT_EQ(r["toolCalls"].size(), 2u);
    EXPECT_EQ(r["toolCalls"][0]["name"], "list_sessions");
    EXPECT_EQ(r["toolCalls"][1]["error"], "unknown tool: no_such_tool");
    // Indexing a JSON object that is not const adds null for a missing key, so this holds whether
    // the failed call has a null result or no result at all.
    EXPECT_TRUE(r["toolCalls"][1]["result"].is_null());

    auto history = messages(conv);
    // The four entries are the user's question, the assistant's text with two tool uses, one user
    // turn with both results, and the final answer. Results keep the order of the calls, and the
    // failed one is marked so the model can react to it.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[1]["content"][0]["type"], "text");
    EXPECT_EQ(history[1]["content"][1]["id"], "tu1");
    EXPECT_EQ(history[1]["content"][2]["id"], "tu2");
    EXPECT_EQ(history[2]["content"][0]["tool_use_id"], "tu1");
    EXPECT_EQ(history[2]["content"][1]["tool_use_id"], "tu2");
    EXPECT_TRUE(history[2]["content"][1]["is_error"].get<bool>());
    // Tool output is marked as untrusted data from the remote host.
    auto told = history[2]["content"][0]["content"][0]["text"].get<std::string>();
    EXPECT_NE(told.find("untrusted"), std::string::npos) << told;

    // A model that calls a tool every time stops after twenty requests.
    for (int i = 0; i < 20; ++i)
        provider.queueMessages(sse(FakeProvider::toolReply({{"loop" + std::to_string(i), "list_sessions", "{}"}})));
    // The first turn already made two requests, so the limit is measured as a difference: 22 in
    // total minus 2 gives 20. Exactly twenty replies are queued, each with a tool id of its own,
    // loop0 to loop19.
    auto before = provider.messagesRequests().size();
    auto g = send(conv, "Again");
    auto failed = g.get();
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.text.find("exceeded maximum tool use iterations"), std::string::npos) << failed.text;
    EXPECT_EQ(provider.messagesRequests().size() - before, 20u);
}

TEST_F(CopilotTest, StreamErrorsRetriesAndCutsEndTheTurnWithAReason)
{
    auto conv = newConversation();
    // Busy, then fine: the page is told why it waits.
    ScriptedReply busy;
    // A 429 with retry-after 1 makes the copilot wait and ask again within the same turn. The
    // caller sees only the good answer, and the page gets one retry event for the one busy reply.
    busy.status = 429;
    busy.headers = {{"retry-after", "1"}};
    busy.chunks = {R"({"type":"error","error":{"type":"rate_limit_error","message":"Too many requests"}})"};
    provider.queueMessages(busy);
    provider.queueMessages(sse(FakeProvider::textReply("Back.")));
    auto f = send(conv, "Hello");
    EXPECT_EQ(reply(f)["text"], "Back.");
    EXPECT_EQ(page.ofKind("retry").size(), 1u);

    // An error event in the middle of the stream.
    provider.queueMessages(sse(FakeProvider::errorEvent("overloaded_error", "Overloaded")));
    auto g = send(conv, "Again");
    auto failed = g.get();
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.text.find("stream error: Overloaded"), std::string::npos) << failed.text;

    // A stream cut short: the turn fails, and the next one still works on
    // a history the provider accepts (the two user turns are sent as one).
    ScriptedReply cut = sse(FakeProvider::textReply("This never ends").substr(0, 200));
    cut.cut = true;
    provider.queueMessages(cut);
    auto h = send(conv, "Once more");
    EXPECT_FALSE(h.get().ok);
    provider.queueMessages(sse(FakeProvider::textReply("Done.")));
    auto k = send(conv, "Last");
    EXPECT_EQ(reply(k)["text"], "Done.");
    // "Again" and "Once more" got no complete reply, so "Last" would follow other user messages.
    // The loop compares each message of the latest request with the one before it, and two equal
    // roles in a row fail.
    auto sent = json::parse(provider.messagesRequests().back().body)["messages"];
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_NE(sent[i]["role"], sent[i - 1]["role"]) << sent.dump();
}

TEST_F(CopilotTest, AnApprovedWriteRunsInTheShellAndADeniedOneNeverReachesIt)
{
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    SshdServer server;
    auto id = openShell(server);
    // Builds the tool input as JSON text. The same form serves for the scripted model's call and
    // for the user's edited version.
    auto input = [&](const std::string& text) { return json{{"sessionId", id}, {"text", text}}.dump(); };

    // The shell does the sum, so "hi-42" appears only in the output. The echoed command line shows
    // hi-$((40+2)), and the wait below cannot mistake it for the result.
    provider.queueMessages(sse(FakeProvider::toolReply({{"w1", "terminal_write", input("echo hi-$((40+2))\n")}})));
    // The model reads the terminal once the command has printed.
    provider.queueMessages(sse(FakeProvider::toolReply({{"r1", "terminal_read", json{{"sessionId", id}}.dump()}}),
        [&] { return shellShows(id, "hi-42"); }));
    provider.queueMessages(sse(FakeProvider::textReply("It printed hi-42.")));
    auto conv = newConversation();
    auto f = std::async(std::launch::async,
        [&] { return call("internal/ai.AIService.SendMessageTo", {conv, "Say hi", id}); });
    auto asked = answerNext(0, {{"decision", "once"}});
    EXPECT_EQ(asked["tool"], "terminal_write");
    EXPECT_EQ(asked["input"]["text"], "echo hi-$((40+2))\n");
    EXPECT_EQ(asked["target"]["name"], "ssh-box");
    EXPECT_EQ(asked["target"]["host"], "127.0.0.1");
    // The model was told which tab the user points it at.
    auto first = json::parse(provider.messagesRequests().at(0).body)["messages"][0]["content"];
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1]["text"].get<std::string>().rfind("[context] The Commander points you at session " + id, 0), 0u);
    auto r = reply(f);
    auto lines = r["toolCalls"][1]["result"]["lines"].dump();
    EXPECT_NE(lines.find("hi-42"), std::string::npos) << lines;
    // Escape sequences are gone: the model reads text.
    EXPECT_EQ(lines.find("\\u001b"), std::string::npos) << lines;

    // Denied, with a reason the model is told; the shell never sees it.
    provider.queueMessages(sse(FakeProvider::toolReply({{"w2", "terminal_write", input("touch /tmp/denied-$$\n")}})));
    provider.queueMessages(sse(FakeProvider::textReply("Understood.")));
    auto g = send(conv, "Make a file");
    answerNext(1, {{"decision", "deny"}, {"reason", "not on this box"}});
    auto denied = reply(g);
    EXPECT_EQ(denied["toolCalls"][0]["error"], "The Commander denied this action. Reason: not on this box");
    auto told = lastTurnSent(provider.messagesRequests().size() - 1);
    EXPECT_TRUE(told["content"][0]["is_error"].get<bool>());
    // Whatever reached the shell before the reply went before this line too.
    ASSERT_TRUE(app->SSH().Write(id, "echo after-the-denial-$((40+2))\n").ok());
    ASSERT_TRUE(eventually([&] { return shellShows(id, "after-the-denial-42"); }));
    // touch prints nothing itself, but the terminal echoes what is typed, so a denied command that
    // got through would show in the buffer.
    for (const auto& line : app->Copilot().GetBuffer(id)->ReadAll()) EXPECT_EQ(line.find("touch"), std::string::npos) << line;

    // Edited before approval: the user's command runs, and the model is told.
    provider.queueMessages(sse(FakeProvider::toolReply({{"w3", "terminal_write", input("rm -rf /tmp/x\n")}})));
    provider.queueMessages(sse(FakeProvider::toolReply({{"r3", "terminal_read", json{{"sessionId", id}}.dump()}}),
        [&] { return shellShows(id, "edited-42"); }));
    provider.queueMessages(sse(FakeProvider::textReply("Ok.")));
    auto h = send(conv, "Clean up");
    answerNext(2, {{"decision", "edit"}, {"input", input("echo edited-$((6*7))\n")}});
    auto edited = reply(h);
    // The model asked for rm, yet the read shows edited-42, the result of 6*7 in the user's
    // version. That proves the replacement was what ran.
    EXPECT_NE(edited["toolCalls"][1]["result"].dump().find("edited-42"), std::string::npos);

    // Every call is in the audit, with its decision.
    auto audit = json::parse(call("internal/ai.AIService.GetAudit", {conv}).text);
    std::vector<std::string> decisions;
    for (auto& a : audit) decisions.push_back(a["decision"]);
    // The list follows the order of the calls: the write approved once, its read, the denied
    // write, the edited write and its read. Reads need no question, hence "auto".
    EXPECT_EQ(decisions, (std::vector<std::string>{"approved", "auto", "denied", "edited", "auto"}));
}

TEST_F(CopilotTest, CancelDuringAToolCallStopsAndLeavesEveryToolUseAnswered)
{
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    SshdServer server;
    auto id = openShell(server);
    auto write = [&](const std::string& use, const std::string& text) {
        return FakeProvider::Call{use, "terminal_write", json{{"sessionId", id}, {"text", text}}.dump()};
    };
    // Both writes come in one reply, but calls run one after the other. The first waits for its
    // approval, so exactly one question is open when the cancel arrives and the second was not yet
    // asked.
    provider.queueMessages(sse(FakeProvider::toolReply({write("c1", "echo one\n"), write("c2", "echo two\n")})));
    auto conv = newConversation();
    auto f = send(conv, "Two things");
    ASSERT_TRUE(eventually([&] { return page.ofKind("approval").size() == 1; }));
    ASSERT_TRUE(call("internal/ai.AIService.Cancel", {conv}).ok);
    // A cancelled turn is a success with a flag, not an error, which is why reply() can be used
    // here.
    auto r = reply(f);
    EXPECT_TRUE(r["cancelled"].get<bool>());
    auto history = messages(conv);
    // There is no fourth entry, as the model is not asked again after a cancel. The provider
    // requires a result for every tool use, so both calls get one, even the one that had not
    // started.
    ASSERT_EQ(history.size(), 3u);
    ASSERT_EQ(history[2]["content"].size(), 2u);
    for (auto& block : history[2]["content"]) {
        EXPECT_EQ(block["content"][0]["text"], "cancelled by the user");
        EXPECT_TRUE(block["is_error"].get<bool>());
    }
    // The approval asked for is gone: answering it now fails.
    auto late = call("internal/ai.AIService.AnswerApproval", {page.ofKind("approval")[0]["approvalId"], {{"decision", "once"}}});
    EXPECT_FALSE(late.ok);

    // Cancel while the model is still talking ends the stream itself.
    // The reply has begun and the provider keeps the stream open.
    ScriptedReply held = sse(
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":5}}}\n\n"
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"Thinking\"}}\n\n");
    held.hold = true;
    provider.queueMessages(held);
    auto g = send(conv, "Slow one");
    ASSERT_TRUE(eventually([&] { return !page.ofKind("text").empty(); }));
    ASSERT_TRUE(call("internal/ai.AIService.Cancel", {conv}).ok);
    // The provider holds the stream for ever: only the cancel can end the
    // call. The limit only stops a broken run from hanging.
    const bool ended = g.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // The release comes before the assertion on purpose. If the cancel had failed, the assertion
    // would return from the test, and the future's destructor would then wait for a stream that
    // nobody ends.
    provider.release();
    ASSERT_TRUE(ended) << "the cancel did not end the stream";
    EXPECT_TRUE(reply(g)["cancelled"].get<bool>());
}

TEST_F(CopilotTest, AReadOnlyConnectionRefusesChangesAndSecretsNeverReachTheProvider)
{
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    SshdServer server;
    auto id = openShell(server, json{{"copilotReadOnly", true}});
    // The vault's password appears in the shell's output.
    ASSERT_TRUE(app->SSH().Write(id, std::string("echo typed:") + SshdServer::password + " password=hunter22\n").ok());
    ASSERT_TRUE(eventually([&] {
        // The line has to begin with "typed:". The echoed command has "echo" in front of that
        // word, so only the command's real output ends the wait.
        for (auto& l : app->Copilot().GetBuffer(id)->ReadAll())
            if (l.find("typed:") == 0) return true;
        return false;
    }));

    provider.queueMessages(sse(FakeProvider::toolReply({{"w1", "terminal_write",
        json{{"sessionId", id}, {"text", "reboot\n"}}.dump()}, {"r1", "terminal_read", json{{"sessionId", id}}.dump()}})));
    provider.queueMessages(sse(FakeProvider::textReply("Read only.")));
    auto conv = newConversation();
    auto f = send(conv, "Reboot it");
    auto r = reply(f);
    EXPECT_NE(r["toolCalls"][0]["error"].get<std::string>().find("read-only for the copilot"), std::string::npos);
    // The refusal comes before any question: the user is not asked to approve something that the
    // connection forbids.
    EXPECT_TRUE(page.ofKind("approval").empty());

    // Request 1 carries the results of both calls, and its whole body is searched. The login
    // password is a vault entry; hunter22 is stored nowhere, so it has to be caught by the
    // password= in front of it.
    const std::string sent = provider.messagesRequests().at(1).body;
    EXPECT_EQ(sent.find(SshdServer::password), std::string::npos);
    EXPECT_EQ(sent.find("hunter22"), std::string::npos);
    EXPECT_NE(sent.find("typed:[redacted]"), std::string::npos) << sent;
}

TEST_F(CopilotTest, ConnectAndDisconnectGoThroughTheWindowsOwnSessionLife)
{
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    SshdServer server;
    // openShell is not used here, since the connecting itself is what the copilot has to do. The
    // test only saves the login and the connection.
    auto cred = app->CreatePassword("login", SshdServer::user, SshdServer::password, "").value().id;
    auto conn = addConnection("ssh", server.port(), json::object(), cred);
    (void)app->Settings().Set("copilot_policy_sessions", "always");
    provider.queueMessages(sse(FakeProvider::toolReply({{"k1", "connect_ssh", json{{"connectionId", conn}}.dump()}})));
    provider.queueMessages(sse(FakeProvider::textReply("Connected.")));
    auto conv = newConversation();
    auto f = send(conv, "Open it");
    auto r = reply(f);
    auto id = r["toolCalls"][0]["result"]["sessionId"].get<std::string>();
    ASSERT_EQ(page.opened.size(), 1u);
    EXPECT_EQ(page.opened[0]["sessionId"], id);
    ASSERT_TRUE(app->Sessions().Get(id));

    provider.queueMessages(sse(FakeProvider::toolReply({{"d1", "disconnect", json{{"sessionId", id}}.dump()}})));
    provider.queueMessages(sse(FakeProvider::textReply("Closed.")));
    auto g = send(conv, "Close it");
    EXPECT_EQ(reply(g)["toolCalls"][0]["result"]["protocol"], "ssh");
    // The session may leave the list a little after the tool has answered, so its end is awaited
    // instead of checked at once.
    EXPECT_TRUE(eventually([&] { return !app->Sessions().Get(id); }));
}

TEST_F(CopilotTest, AClickOnTheScaledScreenshotLandsOnTheDesktopPixelItShows)
{
    if (!testing::RdpServer::available()) GTEST_SKIP() << "needs Xvfb and freerdp-shadow-cli3";
    testing::RdpServer server;
    testing::XCanvas canvas(server.display());
    auto id = app->ConnectRDP(addConnection("rdp", server.port()), 1920, 1080);
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Being connected does not mean that there is a picture yet. The screenshot needs a first
    // frame, so the test waits until one is there.
    ASSERT_TRUE(eventually([&] {
        auto frame = app->RDP().GetFrame(*id);
        return frame.ok() && !frame->empty();
    }, std::chrono::seconds(20)));

    provider.queueMessages(sse(FakeProvider::toolReply({{"s1", "rdp_screenshot", json{{"sessionId", *id}}.dump()}})));
    provider.queueMessages(sse(FakeProvider::toolReply(
        {{"c1", "rdp_click", json{{"sessionId", *id}, {"x", 640}, {"y", 360}}.dump()}})));
    provider.queueMessages(sse(FakeProvider::textReply("Clicked.")));
    auto conv = newConversation();
    auto f = send(conv, "Click the middle");
    // The screenshot ran without a question, so the click is the first approval, index 0.
    auto asked = answerNext(0, {{"decision", "once"}});
    // The user sees where the click will land.
    EXPECT_EQ(asked["screenshot"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    auto r = reply(f);
    // The desktop is 1920 wide and the picture 1280, a factor of 1.5. The model's click at 640,
    // 360 in the picture therefore belongs at 960, 540 on the desktop.
    EXPECT_EQ(r["toolCalls"][0]["result"]["imageWidth"], 1280);

    // The model saw the picture as an image block, not as text.
    auto shot = lastTurnSent(1)["content"][0];
    ASSERT_EQ(shot["content"].size(), 2u);
    EXPECT_EQ(shot["content"][1]["type"], "image");
    // The base64 text of a JPEG starts with /9j/. Finding it in the text block would mean that the
    // picture was sent a second time as plain text.
    EXPECT_EQ(shot["content"][0]["text"].get<std::string>().find("/9j/"), std::string::npos);

    XEvent press{};
    // The press is read from the server's own X display, so the whole way is covered: scaling, the
    // RDP input and the arrival on the desktop. One pixel either way is allowed for rounding.
    ASSERT_TRUE(canvas.waitFor([](const XEvent& e) { return e.type == ButtonPress; }, std::chrono::seconds(10), &press));
    EXPECT_NEAR(press.xbutton.x, 960, 1);
    EXPECT_NEAR(press.xbutton.y, 540, 1);
}

} // namespace
} // namespace tarnel::app

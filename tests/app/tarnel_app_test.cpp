/*
 * Checks how the application starts, what it writes to its log, and how session output becomes
 * events for the window. The fixture points APPDATA at a temporary directory and sends the log to
 * a file there before a test calls TarnelApp::New(), so messages from the start itself are
 * captured. State passes from one start to the next through the database in that directory, which
 * the shutdown flag test relies on when it calls New() three times. Log searches there begin at a
 * remembered offset, since the file keeps growing.
 */
#include "app/tarnel_app.h"

#include "base/encoding.h"
#include "base/log.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace tarnel::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// mu orders appends from different threads. The test reads events without it, so the calls that
// emit must have returned by then.
struct RecordingSink : bridge::EventSink {
    void emit(std::string name, std::string value) override
    {
        std::lock_guard lock(mu);
        events.emplace_back(std::move(name), std::move(value));
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
};

// A data directory of its own, with the log captured in a file.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
    }
    void TearDown() override
    {
        // Detached before the close, so that nothing is logged to a closed file.
        log::setOutput(nullptr);
        std::fclose(logFile);
    }
    // Reads the file, not logFile's buffer, so a line shows only once it has been flushed.
    std::string logText() { return testing::readFile(dir / "log.txt"); }

    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::FILE* logFile = nullptr;
};

// Options the connection cannot be read by stop the connect before anything
// is dialled, with the sentence that says which setting is wrong.
TEST_F(AppTest, AnRDPConnectWithAnUnreadableOptionIsRefusedBeforeDialling)
{
    auto app = TarnelApp::New("0.8.2").value();
    // CreateConnection() accepts both wrong types, a number and a boolean, so the refusal has to
    // come from ConnectRDP().
    for (auto [options, refusal] : {std::pair{R"({"domain":7})", "The connection's Windows domain is not a text."},
                                    std::pair{R"({"security":true})", "The connection's RDP security setting is not a text."}}) {
        SCOPED_TRACE(options);
        connections::CreateConnectionInput in;
        in.Name = "desk";
        in.Hostname = "127.0.0.1";
        in.Port = 1; // nothing listens: a dial would fail differently
        in.Protocol = "rdp";
        in.Options = options;
        auto conn = app->Connections().CreateConnection(in).value();
        auto id = app->ConnectRDP(conn.ID, 800, 600);
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().message(), refusal);
    }
}

TEST(TrimVersion, RemovesOneLeadingV)
{
    const std::pair<const char*, const char*> cases[] = {{"v1.2.3", "1.2.3"}, {"0.8.2", "0.8.2"}, {"vv1", "v1"}, {"", ""}};
    for (auto [in, out] : cases) EXPECT_EQ(trimVersion(in), out) << in;
}

TEST_F(AppTest, NewOpensTheDatabaseInTheDataDirectoryAndAnswersFirstRun)
{
    auto app = TarnelApp::New("v0.8.2");
    ASSERT_TRUE(app.ok()) << app.error().message();
    EXPECT_EQ((*app)->GetVersion(), "0.8.2");
    EXPECT_TRUE((*app)->IsFirstRun());
    // A stored salt is enough: no vault is created here, yet IsFirstRun() turns false.
    ASSERT_TRUE((*app)->Settings().Set("vault_salt", std::string(64, 'a')).ok());
    EXPECT_FALSE((*app)->IsFirstRun());
    EXPECT_NE(logText().find("msg=\"opening database\" path=" + dir.path() + "/Tarnel/tarnel.db"), std::string::npos) << logText();
}

TEST_F(AppTest, TheCleanShutdownFlagIsReadAndClearedAtEveryStart)
{
    const std::string notClean = "previous shutdown was not clean — workspace restore available";
    {
        // A new database has no flag, which counts as not clean. The block closes this app before
        // the next start.
        auto first = TarnelApp::New("0.8.2").value();
        EXPECT_NE(logText().find(notClean), std::string::npos);
        ASSERT_TRUE(first->Settings().Set("clean_shutdown", "true").ok());
    }
    // The message from the first start is still in the log, so the next search starts behind it.
    auto before = logText().size();
    auto second = TarnelApp::New("0.8.2").value();
    EXPECT_EQ(logText().find(notClean, before), std::string::npos);
    EXPECT_EQ(second->Settings().Get("clean_shutdown").value(), "");

    ASSERT_TRUE(second->Settings().Set("clean_shutdown", "TRUE").ok()); // only "true" counts
    before = logText().size();
    auto third = TarnelApp::New("0.8.2").value();
    EXPECT_NE(logText().find(notClean, before), std::string::npos);
}

TEST_F(AppTest, AnUnopenableDatabaseFailsWithTheOpenPhrase)
{
    std::FILE* f = std::fopen((dir / "Tarnel").c_str(), "w"); // a file where the directory should be
    std::fclose(f);
    auto app = TarnelApp::New("0.8.2");
    ASSERT_FALSE(app.ok());
    // rfind() with position 0 tests for a prefix; the reason that follows it is left open.
    EXPECT_EQ(app.error().message().rfind("open database: create db directory: ", 0), 0u) << app.error().message();
}

TEST_F(AppTest, SessionOutputBecomesEventsOnlyOnceTheShellIsAttached)
{
    auto app = TarnelApp::New("0.8.2").value();
    // The length counts the zero byte in; from the pointer alone, the text would end before it,
    // after 6 bytes.
    const std::string bytes("\x1b[1mhi\x00\xff", 7);
    app->sessionOutput("s1", bytes); // held for the view, then dropped: no window yet
    app->AttachView("s1");
    RecordingSink sink;
    app->SetShellApp(&sink);
    app->sessionOutput("s1", bytes);
    app->sessionCWD("s1", "/var/log");
    // Two events, not three: the output sent before there was a sink is not replayed. Terminal
    // bytes travel as Base64, the directory as plain text.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].first, "ssh:data:s1");
    EXPECT_EQ(base64Decode(sink.events[0].second), bytes);
    EXPECT_EQ(sink.events[1], (std::pair<std::string, std::string>{"ssh:cwd:s1", "/var/log"}));
}

} // namespace
} // namespace tarnel::app

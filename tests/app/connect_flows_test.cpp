// The facade's SSH connect flows against a real sshd: credentials from the
// vault, the ad-hoc password road, and every place a session is entered.

#include "app/tarnel_app.h"

#include "app/bindings.h"
#include "base/encoding.h"

#include "base/log.h"
#include "ssh/output_flow.h"
#include "support/answering_page.h"
#include "support/eventually.h"
#include "support/seq_lines.h"
#include "support/sshd_server.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace tarnel::app {
namespace {

using testing::SshdServer;

class ConnectFlowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
        app = TarnelApp::New("0.8.2").value();
        // Most tests here are not about trusting the server; those that are set "ask".
        ASSERT_TRUE(app->Settings().Set("ssh_host_key_policy", "accept-new").ok());
        ASSERT_TRUE(app->CreateVault("master password 1").ok());
        server = std::make_unique<SshdServer>();
    }
    void TearDown() override
    {
        app.reset();
        log::setOutput(nullptr);
        if (logFile) std::fclose(logFile);
    }

    std::int64_t addConnection(std::optional<std::int64_t> credential)
    {
        connections::CreateConnectionInput in;
        in.Name = "test";
        in.Hostname = "127.0.0.1";
        in.Port = server->port();
        in.Protocol = "ssh";
        in.CredentialID = credential;
        return app->Connections().CreateConnection(in).value().ID;
    }
    std::string setting(const char* key) { return app->Settings().Get(key).value(); }

    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::FILE* logFile = nullptr;
    std::unique_ptr<TarnelApp> app;
    std::unique_ptr<SshdServer> server;
    testing::TempDir marks; // where the test user's commands leave marks for the test
};

TEST_F(ConnectFlowsTest, WithoutACredentialThePageIsAskedForAPasswordAndTheSessionIsEnteredEverywhere)
{
    auto id = addConnection(std::nullopt);
    auto refused = app->ConnectSSH(id, 120, 40);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("NO_CREDENTIALS: ", 0), 0u);
    EXPECT_EQ(setting("workspace_snapshot"), "");

    auto session = app->ConnectSSHWithPassword(id, SshdServer::user, SshdServer::password, 120, 40);
    ASSERT_TRUE(session.ok()) << session.error().message();
    auto info = app->Sessions().Get(*session);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->State, "connected");
    EXPECT_EQ(info->Protocol, "ssh");
    EXPECT_TRUE(app->Connections().GetConnection(id).value().LastConnected);
    EXPECT_EQ(setting("workspace_snapshot"),
        R"({"tabs":[{"connectionId":)" + std::to_string(id) + R"(,"protocol":"ssh","position":0}],"sidebarWidth":0,"sidebarMode":"","activeTab":0})");

    auto listing = app->SFTP().List(*session, "/");
    ASSERT_TRUE(listing.ok()) << listing.error().message();
    EXPECT_FALSE(listing->empty());

    ASSERT_TRUE(app->DisconnectSession(*session).ok());
    EXPECT_FALSE(app->Sessions().Get(*session));
    EXPECT_EQ(app->SFTP().List(*session, "/").error().message(), "no SFTP client for session " + *session);
    EXPECT_EQ(setting("workspace_snapshot"), R"({"tabs":[],"sidebarWidth":0,"sidebarMode":"","activeTab":0})");
    EXPECT_EQ(app->DisconnectSession(*session).error().message(), "session " + *session + " not found");
}

// Stands in for the window: keeps the decoded output the page was sent.
struct PageSink : bridge::EventSink {
    std::mutex mu;
    std::condition_variable cv;
    std::string shown;
    void emit(std::string name, std::string value) override
    {
        if (!name.starts_with("ssh:data:")) return;
        std::lock_guard lock(mu);
        shown += base64Decode(value).value_or("");
        cv.notify_all();
    }
    std::size_t size()
    {
        std::lock_guard lock(mu);
        return shown.size();
    }
};

// Through the page's own names: a page that does not acknowledge holds the
// session just past the high mark, and acknowledging the bytes it was sent
// lets the rest through.
TEST_F(ConnectFlowsTest, ThePageAcknowledgesOutputThroughTheBridge)
{
    PageSink page;
    app->SetShellApp(&page);
    bridge::Registry r;
    bindServices(r, *app);
    const std::string sh = std::string(modulePath) + "internal/ssh.SSHService.";
    auto call = [&](const std::string& method, nlohmann::json args) { return r.invoke(sh + method, args); };

    auto session = app->ConnectSSHWithPassword(addConnection(std::nullopt), SshdServer::user, SshdServer::password, 120, 40);
    ASSERT_TRUE(session.ok()) << session.error().message();
    const std::string id = *session;
    const std::string facade = std::string(modulePath) + "internal/app.TarnelApp.";
    // Acknowledgements keep their order with the session's other control
    // calls, never behind its input (a write may wait on the server).
    EXPECT_TRUE(r.orderKey(sh + "AckOutput", {id, 1}));
    EXPECT_NE(r.orderKey(sh + "AckOutput", {id, 1}), r.orderKey(sh + "Write", {id, "x"}));
    EXPECT_EQ(r.orderKey(sh + "AckOutput", {id, 1}), r.orderKey(sh + "Resize", {id, 80, 24}));
    EXPECT_EQ(r.orderKey(sh + "AckOutput", {id, 1}), r.orderKey(sh + "Disconnect", {id}));
    EXPECT_TRUE(r.orderKey(facade + "AttachView", {id}));
    EXPECT_EQ(r.orderKey(facade + "AttachView", {id}), r.orderKey(facade + "DetachView", {id}));

    // Nothing reaches the page before its view attaches: the shell's first
    // output is held for it, and goes out as the view attaches.
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& [event, value] : app->SessionLifecycle().heldEvents(id))
            if (event == "ssh:data:" + id) return true;
        return false;
    }));
    EXPECT_EQ(page.size(), 0u);
    ASSERT_TRUE(r.invoke(facade + "AttachView", {id}).ok);
    std::size_t before = page.size();
    EXPECT_GT(before, 0u);
    // About 4.3 MB, with a mark on the server once 192 KiB past the high
    // mark have gone to the terminal.
    std::filesystem::permissions(marks.path(), std::filesystem::perms::all); // the test user writes there
    const std::string past = marks / "past-the-mark";
    const int markAt = testing::seqLinesFor(ssh::OutputFlow::kHighMark + 192 * 1024);
    ASSERT_LT(markAt, 600000);
    ASSERT_TRUE(call("Write", {id, testing::seqWithMark(600000, markAt, past) + "; echo END-$((40+2))\n"}).ok);
    // The session holds just past the mark, and reads no further while the
    // server goes on well beyond it.
    auto live = app->SSH().GetSession(id);
    ASSERT_TRUE(testing::eventually([&] { return live->unacknowledged() > ssh::OutputFlow::kHighMark; }));
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(past); }));
    EXPECT_LT(live->unacknowledged(), ssh::OutputFlow::kHighMark + 64 * 1024);
    {
        std::lock_guard lock(page.mu);
        EXPECT_EQ(page.shown.find("END-42"), std::string::npos);
    }

    // Acknowledge everything shown, as often as it grows, until the end mark
    // (the limit only stops a broken run from hanging).
    std::size_t acked = before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t now;
        bool done;
        {
            std::unique_lock lock(page.mu);
            page.cv.wait_for(lock, std::chrono::milliseconds(50));
            now = page.shown.size();
            done = page.shown.find("END-42") != std::string::npos;
        }
        if (done) break;
        if (now > acked) {
            ASSERT_TRUE(call("AckOutput", {id, now - acked}).ok);
        }
        acked = now;
    }
    {
        // The shell's next prompt may still be arriving.
        std::lock_guard lock(page.mu);
        EXPECT_NE(page.shown.find("599999\r\n600000\r\nEND-42"), std::string::npos);
    }

    auto negative = call("AckOutput", {id, -1});
    EXPECT_FALSE(negative.ok);
    auto unknown = call("AckOutput", {"nope", 1});
    EXPECT_EQ(nlohmann::json::parse(unknown.text)["message"], "session nope not found");
    ASSERT_TRUE(app->DisconnectSession(id).ok());
    app->SetShellApp(nullptr);
}

// Through the page's own names: the first connect to a host asks whether to
// trust its key, and a server that wants a one-time code after the password
// gets it from the user, while the stored password answers its own prompt.
TEST_F(ConnectFlowsTest, TheWindowIsAskedAboutAnUnknownHostAndForALoginCode)
{
    ASSERT_TRUE(app->Settings().Set("ssh_host_key_policy", "ask").ok());
    testing::AnsweringPage page(*app);
    app->SetShellApp(&page);
    SshdServer otp({.passwordAuth = false, .keyboardInteractive = true, .codeModule = TARNEL_TEST_PAM_CODE, .code = "424242"});
    auto pw = app->CreatePassword("pw", SshdServer::user, SshdServer::password, "").value();
    connections::CreateConnectionInput in;
    in.Name = "otp";
    in.Hostname = "127.0.0.1";
    in.Port = otp.port();
    in.Protocol = "ssh";
    in.CredentialID = pw.id;
    auto conn = app->Connections().CreateConnection(in).value().ID;

    page.values = {"424242"};
    auto session = app->ConnectSSH(conn, 120, 40);
    ASSERT_TRUE(session.ok()) << session.error().message();
    ASSERT_EQ(page.asked.size(), 2u);
    EXPECT_EQ(page.asked[0]["title"], "Unknown host key");
    EXPECT_EQ(page.asked[0]["acceptLabel"], "Connect and remember");
    EXPECT_EQ(page.asked[1]["title"], std::string("Login to ") + SshdServer::user + "@127.0.0.1");
    EXPECT_EQ(page.asked[1]["fields"], nlohmann::json::parse(R"([{"label":"Verification code: ","secret":false}])"));
    EXPECT_EQ(app->HostKeys().GetFingerprint("127.0.0.1", otp.port()).value(), page.asked[0]["details"][3]["value"]);
    ASSERT_TRUE(app->DisconnectSession(*session).ok());

    // Known now; a wrong code is refused by the server.
    page.values = {"000000"};
    EXPECT_FALSE(app->ConnectSSH(conn, 120, 40).ok());
    EXPECT_EQ(page.asked.size(), 3u);
    // An answer nobody waits for any more is refused.
    EXPECT_FALSE(app->AnswerQuestion(page.asked[0]["id"], true, {}).ok());
    app->SetShellApp(nullptr);
}

TEST_F(ConnectFlowsTest, StoredPasswordAndKeyCredentialsOpenSessions)
{
    auto pw = app->CreatePassword("pw", SshdServer::user, SshdServer::password, "").value();
    auto viaPassword = app->ConnectSSH(addConnection(pw.id), 120, 40);
    ASSERT_TRUE(viaPassword.ok()) << viaPassword.error().message();

    testing::run("ssh-keygen -q -t ecdsa -N 'key phrase' -f " + (dir / "id_ecdsa"));
    server->authorize(testing::readFile(dir / "id_ecdsa.pub"));
    auto key = app->CreateSSHKeyCredential("key", SshdServer::user, testing::readFile(dir / "id_ecdsa"), "key phrase").value();
    auto viaKey = app->ConnectSSH(addConnection(key.id), 120, 40);
    ASSERT_TRUE(viaKey.ok()) << viaKey.error().message();
    EXPECT_EQ(app->Sessions().Count(), 2u);
}

TEST_F(ConnectFlowsTest, AnEmptyUserNameMeansRootAndALockedVaultMeansNoCredentials)
{
    auto cred = app->CreatePassword("pw", "", "whatever", "").value();
    auto id = addConnection(cred.id);
    auto asRoot = app->ConnectSSH(id, 120, 40);
    ASSERT_FALSE(asRoot.ok());
    EXPECT_NE(asRoot.error().message().find("unable to authenticate"), std::string::npos) << asRoot.error().message();
    EXPECT_NE(testing::readFile(dir / "log.txt").find("msg=\"SSH auth configured\" username=root authMethods=1"), std::string::npos);

    app->Lock();
    auto locked = app->ConnectSSH(id, 120, 40);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().message().rfind("NO_CREDENTIALS: ", 0), 0u);
    EXPECT_EQ(app->ConnectSSH(999, 120, 40).error().message().rfind("connection not found: ", 0), 0u);
}

// The "shell_integration" setting: on when never set, off at "false". Off,
// not even the probe of the login shell runs (the server logs every command).
TEST_F(ConnectFlowsTest, TheShellIntegrationSettingDecidesWhetherTheLoginShellIsProbed)
{
    auto id = addConnection(std::nullopt);
    auto probes = [&] {
        std::string log = server->log();
        std::size_t n = 0;
        for (auto at = log.find("Starting session: command"); at != std::string::npos; at = log.find("Starting session: command", at + 1))
            ++n;
        return n;
    };
    struct Case {
        const char* value; // nullptr: never set
        std::size_t probes;
    };
    for (const Case& c : {Case{nullptr, 1}, Case{"false", 0}, Case{"true", 1}}) {
        SCOPED_TRACE(c.value ? c.value : "never set");
        if (c.value) {
            ASSERT_TRUE(app->Settings().Set("shell_integration", c.value).ok());
        }
        std::size_t before = probes();
        auto session = app->ConnectSSHWithPassword(id, SshdServer::user, SshdServer::password, 120, 40);
        ASSERT_TRUE(session.ok()) << session.error().message();
        EXPECT_EQ(probes() - before, c.probes);
        ASSERT_TRUE(app->DisconnectSession(*session).ok());
    }
}

} // namespace
} // namespace tarnel::app

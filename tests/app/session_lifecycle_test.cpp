// A session's whole life through the facade, against a real sshd and a real
// RDP server: every way a session ends leaves the registry, the SFTP service
// and the workspace, and the page hears "<protocol>:closed:" exactly once;
// output that comes before the view attaches waits for it.

#include <gtest/gtest.h>

#include "app/tarnel_app.h"

#include "app/bindings.h"
#include "base/encoding.h"
#include "base/log.h"
#include "support/eventually.h"
#include "support/rdp_server.h"
#include "support/sshd_server.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>

namespace tarnel::app {
namespace {

using testing::SshdServer;

using testing::eventually;

// Stands in for the window: every event the page was sent.
struct Page : bridge::EventSink {
    void emit(std::string name, std::string value) override
    {
        std::lock_guard lock(mu);
        seen.emplace_back(std::move(name), std::move(value));
    }
    int count(const std::string& name)
    {
        std::lock_guard lock(mu);
        int n = 0;
        for (auto& [event, value] : seen) n += event == name;
        return n;
    }
    std::string value(const std::string& name)
    {
        std::lock_guard lock(mu);
        for (auto& [event, value] : seen)
            if (event == name) return value;
        return {};
    }
    // The terminal output sent for the session, decoded.
    std::string output(const std::string& id)
    {
        std::lock_guard lock(mu);
        std::string text;
        for (auto& [event, value] : seen)
            if (event == "ssh:data:" + id) text += base64Decode(value).value_or("");
        return text;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
};

class SessionLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
        app = TarnelApp::New("test").value();
        // These tests are about sessions' ends, not about trusting the server.
        (void)app->Settings().Set("ssh_host_key_policy", "accept-new");
        app->SetShellApp(&page);
        bindServices(registry, *app);
    }
    void TearDown() override
    {
        app.reset();
        log::setOutput(nullptr);
        if (logFile) std::fclose(logFile);
    }

    std::int64_t addConnection(const std::string& protocol, int port)
    {
        connections::CreateConnectionInput in;
        in.Name = protocol;
        in.Hostname = "127.0.0.1";
        in.Port = port;
        in.Protocol = protocol;
        return app->Connections().CreateConnection(in).value().ID;
    }
    std::string snapshot() { return app->Settings().Get("workspace_snapshot").value(); }
    bridge::Reply invoke(const std::string& method, nlohmann::json args)
    {
        return registry.invoke(std::string(modulePath) + method, args);
    }

    // Nothing of the session is left anywhere, and the page heard its end.
    // That it heard it once is for the caller to check after closing the
    // tab: the disconnect joins every thread that could report the end again.
    void expectGone(const std::string& id, const std::string& protocol)
    {
        const std::string closed = protocol + ":closed:" + id;
        ASSERT_TRUE(eventually([&] { return page.count(closed) > 0; })) << "no " << closed;
        EXPECT_FALSE(app->Sessions().Get(id));
        EXPECT_EQ(app->SFTP().List(id, "/").error().message(), "no SFTP client for session " + id);
        EXPECT_EQ(snapshot(), R"({"tabs":[],"sidebarWidth":0,"sidebarMode":"","activeTab":0})");
    }
    // The terminal output held for the session (no view listens), decoded.
    std::string heldOutput(const std::string& id)
    {
        std::string text;
        for (auto& [event, value] : app->SessionLifecycle().heldEvents(id))
            if (event == "ssh:data:" + id) text += base64Decode(value).value_or("");
        return text;
    }

    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::FILE* logFile = nullptr;
    Page page;
    std::unique_ptr<TarnelApp> app;
    bridge::Registry registry;
};

TEST_F(SessionLifecycleTest, EveryEndOfAnSSHSessionEmptiesEveryPlaceAndIsHeardOnce)
{
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    struct Case {
        const char* name;
        std::function<void(SshdServer&, const std::string& id)> end;
        std::string reason; // a part of what the page is told
    };
    const Case cases[] = {
        {"the shell exits by itself", [&](SshdServer&, const std::string& id) { ASSERT_TRUE(app->SSH().Write(id, "exit\n").ok()); },
            "the remote shell exited"},
        {"the server is killed",
            [&](SshdServer& server, const std::string&) { server.kill(); },
            "the connection was lost"},
        {"the page calls the bound SSHService.Disconnect",
            [&](SshdServer&, const std::string& id) { ASSERT_TRUE(invoke("internal/ssh.SSHService.Disconnect", {id}).ok); },
            "disconnected"},
        {"the page calls DisconnectSession",
            [&](SshdServer&, const std::string& id) { ASSERT_TRUE(app->DisconnectSession(id).ok()); }, "disconnected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SshdServer server;
        auto conn = addConnection("ssh", server.port());
        auto id = app->ConnectSSHWithPassword(conn, SshdServer::user, SshdServer::password, 120, 40);
        ASSERT_TRUE(id.ok()) << id.error().message();
        app->AttachView(*id);
        ASSERT_TRUE(eventually([&] { return page.count("ssh:cwd:" + *id) > 0; })) << page.output(*id);
        ASSERT_TRUE(app->Sessions().Get(*id));
        ASSERT_TRUE(app->SFTP().List(*id, "/").ok());

        c.end(server, *id);
        expectGone(*id, "ssh");
        EXPECT_NE(page.value("ssh:closed:" + *id).find(c.reason), std::string::npos) << page.value("ssh:closed:" + *id);
        // Closing the tab afterwards is not a second end, and once it has
        // returned no thread of the session is left to report one.
        (void)app->DisconnectSession(*id);
        EXPECT_EQ(page.count("ssh:closed:" + *id), 1);
    }
}

TEST_F(SessionLifecycleTest, OutputBeforeTheViewWaitsForItAndIsNeverSentTwice)
{
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    SshdServer server;
    auto id = app->ConnectSSHWithPassword(addConnection("ssh", server.port()), SshdServer::user, SshdServer::password, 120, 40)
                  .value();
    ASSERT_TRUE(app->SSH().Write(id, "echo FIRST-$((20+22))\n").ok());
    // The shell has answered, with no view yet: its answer is held, and nothing went out.
    ASSERT_TRUE(eventually([&] { return heldOutput(id).find("FIRST-42") != std::string::npos; })) << heldOutput(id);
    EXPECT_EQ(page.output(id), "");

    app->AttachView(id);
    ASSERT_TRUE(eventually([&] { return page.output(id).find("FIRST-42") != std::string::npos; })) << page.output(id);
    EXPECT_NE(page.output(id).find("$"), std::string::npos) << "the first prompt was lost: " << page.output(id);

    // A view torn down: what it had is not sent again; what came meanwhile is.
    app->DetachView(id);
    ASSERT_TRUE(app->SSH().Write(id, "echo SECOND-$((40+2))\n").ok());
    ASSERT_TRUE(eventually([&] { return heldOutput(id).find("SECOND-42") != std::string::npos; })) << heldOutput(id);
    EXPECT_EQ(page.output(id).find("SECOND-42"), std::string::npos);
    app->AttachView(id);
    ASSERT_TRUE(eventually([&] { return page.output(id).find("SECOND-42") != std::string::npos; })) << page.output(id);
    std::string all = page.output(id);
    EXPECT_EQ(all.find("FIRST-42"), all.rfind("FIRST-42")) << all;

    // An end while no view listens is heard by the next view, once.
    app->DetachView(id);
    ASSERT_TRUE(app->SSH().Write(id, "exit\n").ok());
    ASSERT_TRUE(eventually([&] { return !app->Sessions().Get(id); }));
    EXPECT_EQ(page.count("ssh:closed:" + id), 0);
    app->AttachView(id);
    // The registry lets go first; the end is told once SFTP and the workspace have too.
    ASSERT_TRUE(eventually([&] { return page.count("ssh:closed:" + id) == 1; }));
    app->DetachView(id);
    app->AttachView(id);
    EXPECT_EQ(page.count("ssh:closed:" + id), 1);
}

TEST_F(SessionLifecycleTest, AnRDPServerThatGoesAwayAndABoundDisconnectAreEachHeardOnce)
{
    if (!testing::RdpServer::available()) GTEST_SKIP() << "needs Xvfb and freerdp-shadow-cli3";
    struct Case {
        const char* name;
        bool serverGoes; // else the page calls the bound RDPService.Disconnect
    };
    for (const Case c : {Case{"the server goes away", true}, Case{"the bound RDPService.Disconnect", false}}) {
        SCOPED_TRACE(c.name);
        testing::RdpServer server;
        auto id = app->ConnectRDP(addConnection("rdp", server.port()), 1024, 768);
        ASSERT_TRUE(id.ok()) << id.error().message();
        app->AttachView(*id);
        ASSERT_TRUE(app->Sessions().Get(*id));
        if (c.serverGoes) server.stop();
        else ASSERT_TRUE(invoke("internal/rdp.RDPService.Disconnect", {*id}).ok);
        expectGone(*id, "rdp");
        // Closing the tab joins the session's thread (the bound disconnect
        // already did): nothing is left to report a second end.
        (void)app->RDPDisconnect(*id);
        EXPECT_EQ(page.count("rdp:closed:" + *id), 1);
    }
}

} // namespace
} // namespace tarnel::app

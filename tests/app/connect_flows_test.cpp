// The facade's SSH connect flows against a real sshd: credentials from the
// vault, the ad-hoc password road, and every place a session is entered.

#include "app/tarnel_app.h"

#include "base/log.h"
#include "support/sshd_server.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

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

} // namespace
} // namespace tarnel::app

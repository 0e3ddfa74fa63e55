// Host keys imported from a MobaXterm export against a real sshd: the key
// in PuTTY's cache form must come out as the very key the server shows, so
// that the first connect under "ask" has nothing to ask.

#include "app/tarnel_app.h"

#include "base/log.h"
#include "support/answering_page.h"
#include "support/putty_cache.h"
#include "support/sshd_server.h"

#include <gtest/gtest.h>

namespace tarnel::app {
namespace {

using testing::SshdServer;

// Gives each test a new application whose APPDATA and log file lie in a temporary directory. Under
// "ask" an unknown host key leads to a question to the page, which is what the first test must not
// see.
class MobaConfHostKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
        app = TarnelApp::New("0.8.2").value();
        ASSERT_TRUE(app->Settings().Set("ssh_host_key_policy", "ask").ok());
    }
    void TearDown() override
    {
        // The application goes first, so that what it logs while closing still finds an open file.
        // The log lets go of the file before it is closed.
        app.reset();
        log::setOutput(nullptr);
        // TearDown also runs when SetUp skipped the test, and then logFile is still null.
        if (logFile) std::fclose(logFile);
    }

    testing::TempDir dir;
    // Declared after dir because its initializer uses the path of dir.
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::FILE* logFile = nullptr;
    std::unique_ptr<TarnelApp> app;
};

TEST_F(MobaConfHostKeysTest, AnImportedKeyIsTheOneTheServerShowsSoNothingIsAsked)
{
    // The page refuses every question: a question would fail the connect.
    testing::AnsweringPage page(*app);
    page.accept = false;
    app->SetShellApp(&page);

    // The first name chooses the server's key and its file, such as host_ed25519.pub; the second
    // is the type the stored key must carry.
    struct Case {
        const char* sshKeygenType;
        const char* keyType;
    } cases[] = {{"ed25519", "ssh-ed25519"}, {"rsa", "ssh-rsa"}, {"ecdsa", "ecdsa-sha2-nistp256"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyType);
        // With a single host key type the server can show no key but the imported one.
        SshdServer server({.hostKeyTypes = {c.sshKeygenType}});
        const std::string pub = testing::readFile(server.dir() / (std::string("host_") + c.sshKeygenType + ".pub"));
        const std::string port = std::to_string(server.port());
        auto r = app->ImportMobaConf("[Bookmarks]\nSubRep=Lab\nbox=#109#0%127.0.0.1%" + port + "%" + SshdServer::user +
                                     "\n[SSH_Hostkeys]\n" + testing::puttyCacheLine(pub, "127.0.0.1", server.port()) + "\n");
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->Report.HostKeysStored, 1) << (r->Report.Skipped.empty() ? "" : r->Report.Skipped[0].Reason);

        std::int64_t id = 0;
        // Connections of earlier rounds are still stored, so this round's is found by its port.
        auto saved = app->Connections().ListConnections().value();
        for (const auto& conn : saved)
            if (conn.Port == server.port()) id = conn.ID;
        ASSERT_NE(id, 0);
        auto session = app->ConnectSSHWithPassword(id, SshdServer::user, SshdServer::password, 80, 24);
        ASSERT_TRUE(session.ok()) << session.error().message();
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(page.asked.empty()) << page.asked.front().dump();
        auto known = app->HostKeys().List().value();
        std::size_t forPort = 0;
        for (const auto& k : known)
            if (k.port == server.port()) {
                ++forPort;
                EXPECT_EQ(k.keyType, c.keyType);
            }
        // Still one key after the connect: the server's key matched the imported one and was not
        // added beside it.
        EXPECT_EQ(forPort, 1u);
        ASSERT_TRUE(app->DisconnectSession(*session).ok());
    }
    app->SetShellApp(nullptr);
}

// A key that is not the server's, though well formed, is still refused.
TEST_F(MobaConfHostKeysTest, AnImportedKeyOfAnotherServerIsRefused)
{
    testing::AnsweringPage page(*app);
    page.accept = false;
    app->SetShellApp(&page);
    SshdServer server({.hostKeyTypes = {"ed25519"}});
    // The other key has the server's type, so the two differ in the key itself and not in the
    // type.
    ASSERT_EQ(testing::run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "other")), 0);
    auto r = app->ImportMobaConf("[Bookmarks]\nbox=#109#0%127.0.0.1%" + std::to_string(server.port()) +
                                 "\n[SSH_Hostkeys]\n" +
                                 testing::puttyCacheLine(testing::readFile(dir / "other.pub"), "127.0.0.1", server.port()) +
                                 "\n");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->Report.HostKeysStored, 1);
    auto id = app->Connections().ListConnections().value().at(0).ID;
    auto refused = app->ConnectSSHWithPassword(id, SshdServer::user, SshdServer::password, 80, 24);
    ASSERT_FALSE(refused.ok());
    // The page would refuse a question too, so it is this text that shows the connect failed on
    // the stored key.
    EXPECT_NE(refused.error().message().find("HOST KEY CHANGED"), std::string::npos) << refused.error().message();
    app->SetShellApp(nullptr);
}

} // namespace
} // namespace tarnel::app

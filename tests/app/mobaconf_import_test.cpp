#include "app/bindings.h"
#include "app/tarnel_app.h"

#include "base/log.h"
#include "db/migrate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace tarnel::app {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

const char* const kExport =
    "[Bookmarks]\r\n"
    "SubRep=Servers\r\n"
    "ImgNum=42\r\n"
    "*Web01=#109#0%10.0.0.5%2222%admin%%-1\r\n"
    "Desk=#91#4%desk.local\r\n"
    "[Bookmarks_1]\r\n"
    "SubRep=Servers\r\n"
    "Db=#109#0%db\r\n"
    "[Bookmarks_2]\r\n"
    "Loose=#109#0%loose\r\n"
    "[SSH_Hostkeys]\r\n"
    "ssh-ed25519@22:db=SHA256:new\r\n"
    "ssh-ed25519@2222:10.0.0.5=SHA256:web\r\n";

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
    }
    void TearDown() override
    {
        app.reset();
        log::setOutput(nullptr);
        std::fclose(logFile);
    }
    void start()
    {
        auto made = TarnelApp::New("0.8.2");
        ASSERT_TRUE(made.ok()) << made.error().message();
        app = std::move(made).value();
    }
    std::string logText() { return testing::readFile(dir / "log.txt"); }
    std::int64_t count(const std::string& sql)
    {
        return app->database().queryOne(sql, [](db::Statement& s) { return s.int64(0); }).value().value();
    }
    // name -> group name ("" when none), over all connections.
    std::vector<std::pair<std::string, std::string>> placed()
    {
        return app->database()
            .query("SELECT c.name, COALESCE(g.name, '') FROM connections c LEFT JOIN groups g ON g.id = c.group_id "
                   "ORDER BY c.id",
                   [](db::Statement& s) { return std::pair(s.text(0), s.text(1)); })
            .value();
    }

    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::FILE* logFile = nullptr;
    std::unique_ptr<TarnelApp> app;
};

TEST_F(ImportTest, StoresGroupsConnectionsAndNewHostKeysAndReturnsWhatWasRead)
{
    start();
    // A key already known for db:22 stays as it is.
    ASSERT_TRUE(app->database()
                    .exec("INSERT INTO host_keys (hostname, port, key_type, fingerprint, raw_key) "
                          "VALUES ('db', 22, 'ssh-ed25519', 'SHA256:old', 'AAAA')")
                    .ok());

    auto r = app->ImportMobaConf(kExport);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Groups.size(), 2u);
    EXPECT_EQ(r->Connections.size(), 4u);
    EXPECT_EQ(r->Connections[0].Username, "admin");

    // The group created last under a repeated name takes both sections.
    auto lastServers = count("SELECT max(id) FROM groups WHERE name = 'Servers'");
    EXPECT_EQ(count("SELECT count(*) FROM groups WHERE name = 'Servers' AND parent_id IS NULL"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE group_id = " + std::to_string(lastServers)), 3);
    EXPECT_EQ(placed(), (std::vector<std::pair<std::string, std::string>>{
                            {"Web01", "Servers"}, {"Desk", "Servers"}, {"Db", "Servers"}, {"Loose", ""}}));
    auto web = app->Connections().ListConnections().value();
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE tags = '[]' AND options = '{}' AND credential_id IS NULL "
                    "AND color = '' AND notes = ''"),
              4);
    EXPECT_EQ(count("SELECT port FROM connections WHERE name = 'Desk'"), 3389);

    EXPECT_EQ(count("SELECT count(*) FROM host_keys"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM host_keys WHERE hostname = 'db' AND fingerprint = 'SHA256:old' AND raw_key = 'AAAA'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM host_keys WHERE hostname = '10.0.0.5' AND port = 2222 AND raw_key IS NULL "
                    "AND first_seen IS NOT NULL"),
              1);
    EXPECT_NE(logText().find("level=INFO msg=\"mobaconf import complete\" groups=2 connections=4 hostKeys=2"),
              std::string::npos)
        << logText();

    // A second import doubles groups and connections; host keys stay.
    ASSERT_TRUE(app->ImportMobaConf(kExport).ok());
    EXPECT_EQ(count("SELECT count(*) FROM groups"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM connections"), 8);
    EXPECT_EQ(count("SELECT count(*) FROM host_keys"), 2);
}

TEST_F(ImportTest, ABadItemIsLoggedAndSkippedAndEveryOtherItemStored)
{
    // RAISE(ABORT) fails one statement; RAISE(ROLLBACK) ends the whole
    // transaction, after which the items are stored one by one.
    for (const char* action : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(action);
        {
            auto db = db::Database::Open(dir / "Tarnel/tarnel.db").value();
            ASSERT_TRUE(db::Migrate(*db).ok());
            ASSERT_TRUE(db->exec("DROP TRIGGER IF EXISTS refuse").ok());
            ASSERT_TRUE(db->exec("DELETE FROM connections").ok());
            ASSERT_TRUE(db->exec("DELETE FROM groups").ok());
            ASSERT_TRUE(db->exec("DELETE FROM host_keys").ok());
            ASSERT_TRUE(db->exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON connections WHEN NEW.name = 'Desk' "
                                             "BEGIN SELECT RAISE(") +
                                 action + ", 'refused'); END")
                            .ok());
        }
        start();
        auto before = logText().size();
        auto r = app->ImportMobaConf(kExport);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->Connections.size(), 4u); // the parsed result, whole
        EXPECT_EQ(placed(), (std::vector<std::pair<std::string, std::string>>{
                                {"Web01", "Servers"}, {"Db", "Servers"}, {"Loose", ""}}));
        EXPECT_EQ(count("SELECT count(*) FROM groups"), 2);
        EXPECT_EQ(count("SELECT count(*) FROM host_keys"), 2);

        std::string log = logText().substr(before);
        const std::string warn =
            "level=WARN msg=\"failed to create connection during import\" name=Desk error=\"create connection: refused\"";
        auto at = log.find(warn);
        EXPECT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(warn, at + 1), std::string::npos) << "logged twice: " << log;
        EXPECT_NE(log.find("connections=4"), std::string::npos);
        EXPECT_EQ(log.find("import transaction failed") != std::string::npos, std::string(action) == "ROLLBACK") << log;
        app.reset();
    }
}

TEST_F(ImportTest, JunkImportsNothingAndStillSucceeds)
{
    start();
    static const char bytes[] = "\x00\xff[\x01]\n=\n[Bookmarks]\n#%#\n";
    const std::string junk(bytes, sizeof bytes - 1);
    auto r = app->ImportMobaConf(junk);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json(*r).dump(), R"({"connections":[],"groups":[],"hostKeys":[]})");
    EXPECT_EQ(count("SELECT count(*) FROM connections"), 0);
}

TEST_F(ImportTest, StartUpSeedsThemesAndOnlyWarnsWhenSeedingFails)
{
    start();
    EXPECT_EQ(app->Themes().List().value().size(), 7u);
    EXPECT_TRUE(app->Plugins().GetImporter("MobaXTerm").ok());
    EXPECT_TRUE(app->Plugins().ListProtocols().empty());
    ASSERT_TRUE(app->database().exec("DELETE FROM themes WHERE name = 'Nord'").ok());
    ASSERT_TRUE(app->database()
                    .exec("CREATE TRIGGER refuse BEFORE INSERT ON themes WHEN NEW.name = 'Nord' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .ok());
    app.reset();

    start();
    EXPECT_NE(logText().find("level=WARN msg=\"failed to seed themes\" error=\"seed theme Nord: refused\""),
              std::string::npos)
        << logText();
    EXPECT_EQ(app->Themes().List().value().size(), 6u);
}

// The page's view of the same services, through the bridge.
TEST_F(ImportTest, ThePageReachesConnectionsThemesAndTheImport)
{
    start();
    bridge::Registry r;
    bindServices(r, *app);
    auto call = [&](const std::string& name, const char* args) {
        return r.invoke(std::string(modulePath) + name, json::parse(args));
    };
    const std::string cs = "internal/connections.ConnectionService.";

    auto created = call(cs + "CreateConnection",
                        R"([{"name":"web","hostname":"h","port":22,"protocol":"ssh","tags":["a"],"credentialId":null}])");
    ASSERT_TRUE(created.ok) << created.text;
    auto id = json::parse(created.text)["id"].get<std::int64_t>();

    // Absent and null both leave a field, except the credential, which is cleared.
    for (const char* input : {R"({"name":"web2"})", R"({"name":"web2","tags":null,"groupId":null})"}) {
        SCOPED_TRACE(input);
        auto updated = call(cs + "UpdateConnection", ("[" + std::to_string(id) + "," + input + "]").c_str());
        ASSERT_TRUE(updated.ok) << updated.text;
        EXPECT_EQ(json::parse(updated.text)["tags"], json::array({"a"}));
        EXPECT_EQ(json::parse(updated.text)["name"], "web2");
    }
    auto cleared = call(cs + "UpdateConnection", ("[" + std::to_string(id) + R"(,{"tags":[]}])").c_str());
    EXPECT_EQ(json::parse(cleared.text)["tags"], json::array());

    auto bad = call(cs + "CreateConnection", R"([{"name":"x","hostname":"h","port":22,"protocol":"telnet"}])");
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(json::parse(bad.text)["kind"], "RuntimeError");
    EXPECT_TRUE(json::parse(bad.text)["message"].get<std::string>().starts_with("create connection: "));
    auto wrongType = call(cs + "CreateConnection", R"([{"port":"22"}])");
    ASSERT_FALSE(wrongType.ok);
    EXPECT_EQ(json::parse(wrongType.text)["kind"], "TypeError");

    auto group = call(cs + "CreateGroup", R"(["g", null])");
    ASSERT_TRUE(group.ok) << group.text;
    EXPECT_FALSE(json::parse(group.text).contains("children"));
    EXPECT_TRUE(call(cs + "ListGroups", "[]").ok);
    EXPECT_TRUE(call(cs + "Search", R"(["we"])").ok);
    EXPECT_TRUE(call(cs + "FilterByTag", R"(["a"])").ok);
    EXPECT_TRUE(call(cs + "GetConnection", ("[" + std::to_string(id) + "]").c_str()).ok);
    EXPECT_TRUE(call(cs + "ListConnections", "[]").ok);
    EXPECT_TRUE(call(cs + "RenameGroup", R"([1, "h"])").ok);
    EXPECT_TRUE(call(cs + "DeleteGroup", R"([1])").ok);
    EXPECT_TRUE(call(cs + "DeleteConnection", ("[" + std::to_string(id) + "]").c_str()).ok);

    const std::string th = "internal/theme.ThemeService.";
    EXPECT_TRUE(call(th + "SeedBuiltins", "[]").ok);
    EXPECT_EQ(json::parse(call(th + "List", "[]").text).size(), 7u);
    auto missing = call(th + "GetByName", R"(["nope"])");
    EXPECT_EQ(json::parse(missing.text)["message"], "get theme nope: no rows in result set");

    auto imported = call("internal/app.TarnelApp.ImportMobaConf", R"(["[Colors]\nForegroundColour=1,2,3\nBackgroundColour=4,5,6\n"])");
    ASSERT_TRUE(imported.ok) << imported.text;
    auto j = json::parse(imported.text);
    EXPECT_EQ(j["theme"]["foreground"], "#010203");
    EXPECT_EQ(j["groups"], json::array());
}

} // namespace
} // namespace tarnel::app

/*
 * Checks what importing a MobaXterm export leaves in the database, the log and the report that
 * ImportMobaConf returns. The fixture points APPDATA at a temporary directory and start() opens
 * the application there, so a test can close it, change the same database and open it again.
 * Imports go through the facade or the page's bridge, and the outcome is read back by SQL, by
 * service calls or from the log file. Helpers turn rows into strings or pairs so that a whole
 * table is compared at once, including its order.
 */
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
    "ssh-ed25519@22:db=0x0,0x1\r\n"
    "ssh-ed25519@2222:10.0.0.5=0x0,0x1\r\n";

// Starting the application is left to start() and not done in SetUp, so a test can prepare the
// database first or start a second time.
class ImportTest : public ::testing::Test {
protected:
    // The log is redirected before the application starts, so messages from its start-up are in
    // the file as well.
    void SetUp() override
    {
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
    }
    // Closing the application comes first because it may still log. A test may have reset app
    // already, and resetting it again does nothing.
    void TearDown() override
    {
        app.reset();
        log::setOutput(nullptr);
        std::fclose(logFile);
    }
    // The new application is made before the assignment lets go of an old one, so a test that
    // restarts calls app.reset() beforehand.
    void start()
    {
        auto made = TarnelApp::New("0.8.2");
        ASSERT_TRUE(made.ok()) << made.error().message();
        app = std::move(made).value();
    }
    // Reads the file from its beginning on each call; a test that wants only recent lines
    // remembers the earlier size and cuts there.
    std::string logText() { return testing::readFile(dir / "log.txt"); }
    // The query must give a row with an integer in its first column: the first value() unwraps the
    // result, the second the optional row. It serves for single numbers such as a port as well as
    // for counts.
    std::int64_t count(const std::string& sql)
    {
        return app->database().queryOne(sql, [](db::Statement& s) { return s.int64(0); }).value().value();
    }
    // name -> group name ("" when none), over all connections.
    std::vector<std::pair<std::string, std::string>> placed()
    {
        // The LEFT JOIN keeps connections that have no group, and COALESCE turns their missing
        // name into "". Ordering by id gives the order in which they were stored.
        return app->database()
            .query("SELECT c.name, COALESCE(g.name, '') FROM connections c LEFT JOIN groups g ON g.id = c.group_id "
                   "ORDER BY c.id",
                   [](db::Statement& s) { return std::pair(s.text(0), s.text(1)); })
            .value();
    }

    // Comes before appdata, whose initializer takes the path from it. Members are destroyed in
    // reverse, so the variable is restored while the directory still exists.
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

    // The export's key for db:22 has the same type as the row above but another fingerprint. Host,
    // port and type decide that it is known, so the old row wins.
    auto r = app->ImportMobaConf(kExport);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Groups.size(), 1u); // "Servers" once, though two sections name it
    // This list holds what was read from the text; what was stored is checked in the tables below.
    EXPECT_EQ(r->Connections.size(), 4u);
    EXPECT_EQ(r->Connections[0].Username, "admin");

    EXPECT_EQ(count("SELECT count(*) FROM groups WHERE name = 'Servers' AND parent_id IS NULL"), 1);
    EXPECT_EQ(placed(), (std::vector<std::pair<std::string, std::string>>{
                            {"Web01", "Servers"}, {"Desk", "Servers"}, {"Db", "Servers"}, {"Loose", ""}}));
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE tags = '[]' AND credential_id IS NULL "
                    "AND color = '' AND notes = ''"),
              4);
    // The user name rides in the options; none gives an empty object.
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE name = 'Web01' AND options = '{\"username\":\"admin\"}'"), 1);
    // Desk, Db and Loose, which give no user name.
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE options = '{}'"), 3);
    // The export leaves the port of Desk empty, and the import fills in 3389, the usual port of
    // RDP.
    EXPECT_EQ(count("SELECT port FROM connections WHERE name = 'Desk'"), 3389);

    EXPECT_EQ(count("SELECT count(*) FROM host_keys"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM host_keys WHERE hostname = 'db' AND fingerprint = 'SHA256:old' AND raw_key = 'AAAA'"), 1);
    // An imported key is stored with its SHA256 fingerprint and type, but without a raw key.
    EXPECT_EQ(count("SELECT count(*) FROM host_keys WHERE hostname = '10.0.0.5' AND port = 2222 AND raw_key IS NULL "
                    "AND key_type = 'ssh-ed25519' AND fingerprint LIKE 'SHA256:%' AND first_seen IS NOT NULL"),
              1);
    // Comparing as JSON also checks the field names that the page receives.
    EXPECT_EQ(json(r->Report), json::parse(R"({"groupsCreated":1,"groupsReused":0,"connectionsCreated":4,
        "hostKeysStored":1,"themeStored":false,"skipped":[
        {"kind":"hostKey","name":"db:22 ssh-ed25519","reason":"a key of this type is already known for this host"}]})"));
    // The log counts what was read, hence hostKeys=2 although one key was stored.
    EXPECT_NE(logText().find("level=INFO msg=\"mobaconf import complete\" groups=1 connections=4 hostKeys=2"),
              std::string::npos)
        << logText();

    // A second import finds everything there and adds nothing.
    auto again = app->ImportMobaConf(kExport);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(count("SELECT count(*) FROM groups"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM connections"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM host_keys"), 2);
    // "Servers" counts once, though two sections lead to it.
    EXPECT_EQ(again->Report.GroupsReused, 1);
    EXPECT_EQ(again->Report.ConnectionsCreated, 0);
    std::vector<std::string> skipped;
    for (const auto& s : again->Report.Skipped) skipped.push_back(s.Kind + " " + s.Name + ": " + s.Reason);
    EXPECT_EQ(skipped, (std::vector<std::string>{
                           "connection Web01: already present", "connection Desk: already present",
                           "connection Db: already present", "connection Loose: already present",
                           "hostKey db:22 ssh-ed25519: a key of this type is already known for this host",
                           "hostKey 10.0.0.5:2222 ssh-ed25519: a key of this type is already known for this host"}));
}

// A trigger makes the database refuse the connection named Desk. Both ways of refusing must end
// with the same rows and the same report.
TEST_F(ImportTest, ABadItemIsLoggedAndSkippedAndEveryOtherItemStored)
{
    // RAISE(ABORT) fails one statement; RAISE(ROLLBACK) ends the whole
    // transaction, after which the items are stored one by one.
    for (const char* action : {"ABORT", "ROLLBACK"}) {
        SCOPED_TRACE(action);
        {
            // Prepared through a separate connection before the application starts; it is closed
            // at the end of this block. On the first round no application has run yet, so Migrate
            // has to create the tables.
            auto db = db::Database::Open(dir / "Tarnel/tarnel.db").value();
            ASSERT_TRUE(db::Migrate(*db).ok());
            ASSERT_TRUE(db->exec("DROP TRIGGER IF EXISTS refuse").ok());
            // Without these deletions the second round would find the first round's items and skip
            // them as already present.
            ASSERT_TRUE(db->exec("DELETE FROM connections").ok());
            ASSERT_TRUE(db->exec("DELETE FROM groups").ok());
            ASSERT_TRUE(db->exec("DELETE FROM host_keys").ok());
            // The trigger fires for Desk alone. The action is pasted into RAISE, and its text
            // "refused" comes back in the report and in the log.
            ASSERT_TRUE(db->exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON connections WHEN NEW.name = 'Desk' "
                                             "BEGIN SELECT RAISE(") +
                                 action + ", 'refused'); END")
                            .ok());
        }
        start();
        // Both rounds write to the same log file, so the search below starts where this import
        // began.
        auto before = logText().size();
        auto r = app->ImportMobaConf(kExport);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->Connections.size(), 4u); // the parsed result, whole
        EXPECT_EQ(placed(), (std::vector<std::pair<std::string, std::string>>{
                                {"Web01", "Servers"}, {"Db", "Servers"}, {"Loose", ""}}));
        // After ROLLBACK, what was written before Desk is gone with the transaction. The group is
        // back only because it was stored again.
        EXPECT_EQ(count("SELECT count(*) FROM groups"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM host_keys"), 2);
        // Three and not four: under ROLLBACK an item that was stored, undone and stored again must
        // count once.
        EXPECT_EQ(r->Report.ConnectionsCreated, 3);
        // Under ROLLBACK Desk is refused a second time when the items are stored one by one, yet
        // it is reported once.
        ASSERT_EQ(r->Report.Skipped.size(), 1u);
        EXPECT_EQ(r->Report.Skipped[0].Name, "Desk");
        EXPECT_EQ(r->Report.Skipped[0].Reason, "could not be stored (create connection: refused)");

        std::string log = logText().substr(before);
        const std::string warn =
            "level=WARN msg=\"failed to create connection during import\" name=Desk error=\"create connection: refused\"";
        auto at = log.find(warn);
        EXPECT_NE(at, std::string::npos) << log;
        // If the first search found nothing, at + 1 wraps round to 0 and this search finds nothing
        // either, so just the check above fails.
        EXPECT_EQ(log.find(warn, at + 1), std::string::npos) << "logged twice: " << log;
        // The log gives the four connections read, while the report counts the three created.
        EXPECT_NE(log.find("connections=4"), std::string::npos);
        // Compares two truth values: the message must be there under ROLLBACK and must be absent
        // under ABORT.
        EXPECT_EQ(log.find("import transaction failed") != std::string::npos, std::string(action) == "ROLLBACK") << log;
        // Closed here so that the next round can change the database before a new application
        // opens it.
        app.reset();
    }
}

// Every group as "parent path\name", so nesting shows.
std::vector<std::string> groupPaths(db::Database& db)
{
    // Starts from the groups without a parent and adds one level at a time, joining names with a
    // backslash. Rows come in order of id, so a parent created earlier stands before its children
    // whatever their names.
    return db
        .query("WITH RECURSIVE p(id, path) AS (SELECT id, name FROM groups WHERE parent_id IS NULL "
               "UNION ALL SELECT g.id, p.path || '\\' || g.name FROM groups g JOIN p ON g.parent_id = p.id) "
               "SELECT path FROM p ORDER BY id",
               [](db::Statement& s) { return s.text(0); })
        .value();
}

TEST_F(ImportTest, FolderPathsBecomeNestedGroupsAndExistingOnesAreReused)
{
    start();
    // A "Production" at the top is reused; a top-level "Web" is not the one
    // inside "Production".
    auto production = app->Connections().CreateGroup("Production", std::nullopt).value();
    ASSERT_TRUE(app->Connections().CreateGroup("Web", std::nullopt).ok());

    // The deeper folders come before the section for "Production" itself, so the missing levels
    // have to be made from the path and not from sections of their own.
    auto r = app->ImportMobaConf("[Bookmarks]\n"
                                 "SubRep=Production\\Web\n"
                                 "web=#109#0%web\n"
                                 "[Bookmarks_1]\n"
                                 "SubRep=Production\\Web\\Front\n"
                                 "front=#109#0%front\n"
                                 "[Bookmarks_2]\n"
                                 "SubRep=Production\n"
                                 "prod=#109#0%prod\n");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(groupPaths(app->database()),
              (std::vector<std::string>{"Production", "Web", "Production\\Web", "Production\\Web\\Front"}));
    // Created are "Web" inside "Production" and "Front" inside that. "Production" counts as reused
    // once, though three paths go through it.
    EXPECT_EQ(r->Report.GroupsCreated, 2);
    EXPECT_EQ(r->Report.GroupsReused, 1);
    EXPECT_EQ(count("SELECT count(*) FROM connections WHERE name = 'prod' AND group_id = " + std::to_string(production.ID)), 1);
    // Each session sits in the deepest group of its folder.
    EXPECT_EQ(app->database()
                  .query("SELECT c.name, g.name, p.name FROM connections c JOIN groups g ON g.id = c.group_id "
                         "JOIN groups p ON p.id = g.parent_id ORDER BY c.id",
                         [](db::Statement& s) { return s.text(0) + " in " + s.text(1) + " in " + s.text(2); })
                  .value(),
              (std::vector<std::string>{"web in Web in Production", "front in Front in Web"}));

    // Later imports of the same folders, with new sessions, find them all.
    auto later = app->ImportMobaConf("[Bookmarks]\nSubRep=Production\\Web\\Front\nfront2=#109#0%front2\n");
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->Report.GroupsCreated, 0);
    // One path of three levels: "Production", "Web" and "Front" are each found.
    EXPECT_EQ(later->Report.GroupsReused, 3);
    // The two groups made by hand and the two made by the first import.
    EXPECT_EQ(count("SELECT count(*) FROM groups"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM connections c JOIN groups g ON g.id = c.group_id WHERE g.name = 'Front'"), 2);
}

// Everything an import touches, row by row, for comparing whole stores.
std::string storeDump(db::Database& db)
{
    // Ids are part of the text, so a row that comes back under another id counts as a change.
    // COALESCE is needed because joining with NULL in SQL makes the whole line NULL. Host keys are
    // sorted by the joined text, which keeps their order fixed.
    std::string out;
    for (const char* sql : {"SELECT id || '|' || name || '|' || COALESCE(parent_id, '') FROM groups ORDER BY id",
                            "SELECT id || '|' || name || '|' || hostname || '|' || port || '|' || protocol || '|' || "
                            "COALESCE(group_id, '') || '|' || options FROM connections ORDER BY id",
                            "SELECT hostname || '|' || port || '|' || key_type || '|' || fingerprint FROM host_keys "
                            "ORDER BY 1",
                            "SELECT id || '|' || name || '|' || foreground || '|' || background FROM themes ORDER BY id"})
    {
        auto rows = db.query(sql, [](db::Statement& s) { return s.text(0); }).value();
        for (const auto& row : rows) out += row + "\n";
    }
    return out;
}

TEST_F(ImportTest, ImportingTheSameFileTwiceLeavesTheStoreAsAfterTheFirst)
{
    start();
    // Adds a nested folder, a session with its own port and user, and colours, so that groups,
    // connections, host keys and themes are all involved in the comparison.
    const std::string text = std::string(kExport) +
                             "[Bookmarks_3]\r\nSubRep=A\\B\r\nab=#91#0%ab%3390%u\r\n"
                             "[Colors]\r\nForegroundColour=1,2,3\r\nBackgroundColour=4,5,6\r\n";
    auto first = app->ImportMobaConf(text);
    ASSERT_TRUE(first.ok());
    // The four sessions of kExport and "ab".
    EXPECT_EQ(first->Report.ConnectionsCreated, 5);
    const std::string after = storeDump(app->database());
    auto second = app->ImportMobaConf(text);
    ASSERT_TRUE(second.ok());
    // The theme is part of the dump, so importing its colours again must leave its id and name as
    // they were.
    EXPECT_EQ(storeDump(app->database()), after);
    EXPECT_EQ(second->Report.ConnectionsCreated, 0);
    EXPECT_EQ(second->Report.GroupsCreated, 0);
    EXPECT_EQ(second->Report.HostKeysStored, 0);
}

TEST_F(ImportTest, TheColoursBecomeAUserThemeThatALaterImportReplaces)
{
    start();
    auto r = app->ImportMobaConf("[Colors]\nForegroundColour=236,236,236\nBackgroundColour=36,36,36\nRed=255,0,0\n");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->Report.ThemeStored);
    auto themes = app->Themes().List().value();
    // Seven built-in themes, seeded at start-up, and the imported one, which the list puts last.
    ASSERT_EQ(themes.size(), 8u);
    EXPECT_EQ(themes.back().Name, "MobaXTerm Import");
    EXPECT_FALSE(themes.back().IsBuiltin);
    // The decimal parts become two hexadecimal digits each: 36 is 0x24, and 255,0,0 gives #ff0000.
    EXPECT_EQ(themes.back().Background, "#242424");
    EXPECT_EQ(themes.back().Red, "#ff0000");

    ASSERT_TRUE(app->ImportMobaConf("[Colors]\nForegroundColour=0,0,0\nBackgroundColour=255,255,255\n").ok());
    auto replaced = app->Themes().GetByName("MobaXTerm Import").value();
    // The same id shows that the theme was overwritten in place and not deleted and added.
    EXPECT_EQ(replaced.ID, themes.back().ID);
    EXPECT_EQ(replaced.Background, "#ffffff");
    // The second file names no red. The old #ff0000 must not survive, because a replaced theme
    // takes nothing over from the one before.
    EXPECT_EQ(replaced.Red, "");
    EXPECT_EQ(app->Themes().List().value().size(), 8u);
}

// What was left out, and why, in the order the page shows it: the file's own
// faults first, then what the store refused.
TEST_F(ImportTest, TheReportNamesEverySkippedItemWithAReason)
{
    start();
    // Stores "kept", which the next import then finds already present, and the group "Lab", which
    // it reuses.
    ASSERT_TRUE(app->ImportMobaConf("[Bookmarks]\nSubRep=Lab\nkept=#109#0%kept%22%me\n").ok());
    auto r = app->ImportMobaConf("[Bookmarks]\n"
                                 "SubRep=Lab\n"
                                 "kept=#109#0%kept%22%me\n"   // the first import stored it
                                 "other=#109#0%other\n"
                                 "other=#109#0%other\n"       // twice in this file
                                 "serial=#77#0%com1\n"
                                 "nohost=#109#0%%22\n"
                                 "far=#109#0%far%70000\n"
                                 "[SSH_Hostkeys]\n"
                                 "rsa2@22:h=0x10001\n");
    ASSERT_TRUE(r.ok());
    // "other" shows up twice: its first line is the one connection created, its second is skipped.
    // The faulty RSA line gives one number where two are needed, and is named by the part before
    // the equals sign.
    EXPECT_EQ(json(*r)["report"], json::parse(R"({
        "groupsCreated": 0, "groupsReused": 1, "connectionsCreated": 1, "hostKeysStored": 0, "themeStored": false,
        "skipped": [
            {"kind": "connection", "name": "serial", "reason": "unknown protocol code 77"},
            {"kind": "connection", "name": "nohost", "reason": "no host name"},
            {"kind": "connection", "name": "far", "reason": "port 70000 is outside 1 to 65535"},
            {"kind": "hostKey", "name": "rsa2@22:h", "reason": "the RSA numbers are not two hexadecimal values"},
            {"kind": "connection", "name": "kept", "reason": "already present"},
            {"kind": "connection", "name": "other", "reason": "listed twice in the file"}
        ]})"));
    // "kept" from the first import and "other" from the second.
    EXPECT_EQ(count("SELECT count(*) FROM connections"), 2);
}

TEST_F(ImportTest, JunkImportsNothingAndStillSucceeds)
{
    start();
    static const char bytes[] = "\x00\xff[\x01]\n=\n[Bookmarks]\n#%#\n";
    // The length is passed because the first byte is zero: built from the pointer alone, the
    // string would be empty and nothing would be tested. The - 1 leaves out the literal's closing
    // zero.
    const std::string junk(bytes, sizeof bytes - 1);
    auto r = app->ImportMobaConf(junk);
    ASSERT_TRUE(r.ok());
    // Empty lists are written as [] and not as null, and without colours there is no theme field.
    // The text can be compared directly because the JSON library writes object keys in sorted
    // order.
    EXPECT_EQ(json(*r).dump(), R"({"connections":[],"groups":[],"hostKeys":[],"report":{"connectionsCreated":0,)"
                               R"("groupsCreated":0,"groupsReused":0,"hostKeysStored":0,"skipped":[],"themeStored":false}})");
    EXPECT_EQ(count("SELECT count(*) FROM connections"), 0);
}

TEST_F(ImportTest, StartUpSeedsThemesAndOnlyWarnsWhenSeedingFails)
{
    start();
    EXPECT_EQ(app->Themes().List().value().size(), 7u);
    EXPECT_TRUE(app->Plugins().GetImporter("MobaXTerm").ok());
    EXPECT_TRUE(app->Plugins().ListProtocols().empty());
    // Seeding puts back a built-in theme that is missing. Removing Nord and refusing its insertion
    // makes the next start-up fail on that theme.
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
    // The other six are still there, and the application started in spite of the failure.
    EXPECT_EQ(app->Themes().List().value().size(), 6u);
}

// The page's view of the same services, through the bridge.
TEST_F(ImportTest, ThePageReachesConnectionsThemesAndTheImport)
{
    start();
    bridge::Registry r;
    bindServices(r, *app);
    // The arguments are the text of a JSON array with one element for each parameter. The result's
    // text is JSON both on success and on failure.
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
    // An empty list is a value, unlike null or an absent field, so it does clear the tags.
    auto cleared = call(cs + "UpdateConnection", ("[" + std::to_string(id) + R"(,{"tags":[]}])").c_str());
    EXPECT_EQ(json::parse(cleared.text)["tags"], json::array());

    // The arguments are well formed here, and creating the connection fails, which gives a
    // RuntimeError. Below, a port given as a string does not fit the parameter's type and gives a
    // TypeError.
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
    // Id 1 is the group created above, the first in a new database.
    EXPECT_TRUE(call(cs + "RenameGroup", R"([1, "h"])").ok);
    EXPECT_TRUE(call(cs + "DeleteGroup", R"([1])").ok);
    // Comes after the calls that read this connection, as they need it to exist.
    EXPECT_TRUE(call(cs + "DeleteConnection", ("[" + std::to_string(id) + "]").c_str()).ok);

    const std::string th = "internal/theme.ThemeService.";
    // Start-up has seeded the themes already; seeding once more must leave seven and add no
    // duplicates.
    EXPECT_TRUE(call(th + "SeedBuiltins", "[]").ok);
    EXPECT_EQ(json::parse(call(th + "List", "[]").text).size(), 7u);
    auto missing = call(th + "GetByName", R"(["nope"])");
    EXPECT_EQ(json::parse(missing.text)["message"], "get theme nope: no rows in result set");

    // In the raw string \n stays as two characters. It is a JSON escape, and parsing the arguments
    // turns it into the line breaks the importer needs.
    auto imported = call("internal/app.TarnelApp.ImportMobaConf", R"(["[Colors]\nForegroundColour=1,2,3\nBackgroundColour=4,5,6\n"])");
    ASSERT_TRUE(imported.ok) << imported.text;
    auto j = json::parse(imported.text);
    EXPECT_EQ(j["theme"]["foreground"], "#010203");
    EXPECT_EQ(j["groups"], json::array());
    EXPECT_EQ(j["report"]["themeStored"], true);
    EXPECT_EQ(json::parse(call(th + "List", "[]").text).size(), 8u);
}

} // namespace
} // namespace tarnel::app

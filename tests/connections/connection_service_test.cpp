/*
 * Exercises saved connections and the group tree that holds them against a real migrated database.
 * Tests create records through the service, then read them back through it, as JSON, or with
 * direct SQL. SQL is also used to put rows into states wanted for a test, such as broken tags or a
 * chosen last-used time. The tests pin which fields an update keeps or clears, the order of lists
 * and searches, the exact error texts, and that a refused change leaves the stored data as it was.
 */
#include "connections/connection_service.h"

#include "db/migrate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnel::connections {
namespace {

using nlohmann::json;

class ConnectionServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        svc = std::make_unique<ConnectionService>(db);
    }

    // Creates a connection with defaults for what a test does not care about. A failure is
    // reported but does not stop the test; the caller then gets an empty record.
    Connection make(const std::string& name, std::vector<std::string> tags = {}, const std::string& notes = "",
                    const std::string& hostname = "h")
    {
        CreateConnectionInput in{name, hostname, 22, "ssh"};
        in.Tags = std::move(tags);
        in.Notes = notes;
        auto c = svc->CreateConnection(in);
        EXPECT_TRUE(c.ok()) << c.error().message();
        return c.ok() ? *c : Connection{};
    }
    // Reads the stored text directly, past the service's own parsing, so tests can tell what was
    // written from how it is read. The inner value_or covers a row that does not exist.
    std::string column(std::int64_t id, const std::string& col)
    {
        // col comes from the test's own fixed list.
        return db->queryOne("SELECT " + col + " FROM connections WHERE id = ?", [](db::Statement& s) { return s.text(0); }, id)
            .value()
            .value_or("<no row>");
    }
    std::int64_t count(const char* table)
    {
        // The first value() unwraps the query result, the second the row; a count without grouping
        // has a row even for an empty table.
        return db->queryOne(std::string("SELECT count(*) FROM ") + table, [](db::Statement& s) { return s.int64(0); }).value().value();
    }
    static std::vector<std::string> names(const std::vector<Connection>& list)
    {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.Name);
        return out;
    }

    // Destroyed after the service and the database handle, because members go in reverse order of
    // declaration.
    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<ConnectionService> svc;
};

TEST_F(ConnectionServiceTest, CreateStoresEmptyTagsAndOptionsAsJsonAndReadsBackTheRecord)
{
    auto c = make("web");
    // Empty lists and options are stored as real JSON texts and not as NULL or an empty string.
    EXPECT_EQ(column(c.ID, "tags"), "[]");
    EXPECT_EQ(column(c.ID, "options"), "{}");

    // In the JSON form tags become an array, while options stay a text that itself holds JSON.
    // Unset ids and times appear as null instead of being left out.
    json j = c;
    EXPECT_EQ(j["tags"], json::array());
    EXPECT_EQ(j["options"], "{}");
    EXPECT_TRUE(j["groupId"].is_null());
    EXPECT_TRUE(j["credentialId"].is_null());
    EXPECT_TRUE(j["lastConnected"].is_null());
    EXPECT_EQ(j["sortOrder"], 0);
    // "2025-03-01T08:15:00Z"
    std::string created = j["createdAt"];
    // Ten characters of date, the T, eight of time and the Z make 20, so fractions of a second or
    // a numeric offset would fail here.
    ASSERT_EQ(created.size(), 20u) << created;
    EXPECT_EQ(created[10], 'T');
    EXPECT_EQ(created.back(), 'Z');

    CreateConnectionInput full{"db", "10.0.0.9", 0, "rdp"};
    full.Tags = {"prod", "eu"};
    full.Options = R"({"width":1920})";
    full.Color = "#ff0000";
    auto d = svc->CreateConnection(full).value();
    EXPECT_EQ(column(d.ID, "tags"), R"(["prod","eu"])");
    EXPECT_EQ(d.Options, R"({"width":1920})");
    EXPECT_EQ(d.Port, 0); // stored as given: the column default does not apply
    EXPECT_EQ(d.Tags, (std::vector<std::string>{"prod", "eu"}));
}

TEST_F(ConnectionServiceTest, BadInputFailsWithTheStoreMessageAndStoresNothing)
{
    // A real group exists, so its id plus 1000 is sure to name none.
    auto group = svc->CreateGroup("g", std::nullopt).value();
    struct Case {
        const char* what;
        CreateConnectionInput in;
        const char* inner;
    } cases[] = {
        {"protocol", {"x", "h", 22, "telnet"}, "CHECK constraint failed"},
        {"empty protocol", {"x", "h", 22, ""}, "CHECK constraint failed"},
        {"negative port", {"x", "h", -22, "ssh"}, "port -22 is outside 1 to 65535"},
        {"port past the range", {"x", "h", 70000, "ssh"}, "port 70000 is outside 1 to 65535"},
        {"group", {"x", "h", 22, "ssh", group.ID + 1000}, "FOREIGN KEY constraint failed"},
        {"credential", {"x", "h", 22, "ssh", std::nullopt, 77}, "FOREIGN KEY constraint failed"},
        {"tags that are not UTF-8", {"x", "h", 22, "ssh", std::nullopt, std::nullopt, "", {"\xff"}}, "marshal tags: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = svc->CreateConnection(c.in);
        ASSERT_FALSE(got.ok());
        const std::string& msg = got.error().message();
        // Tags that cannot be turned into JSON fail with a phrase of their own; the other cases
        // carry the create phrase in front of the cause.
        if (std::string(c.inner).starts_with("marshal")) EXPECT_TRUE(msg.starts_with(c.inner)) << msg;
        else EXPECT_TRUE(msg.starts_with("create connection: ") && msg.find(c.inner) != std::string::npos) << msg;
        // Counted after each case, so a row left behind is pinned to the input that caused it.
        EXPECT_EQ(count("connections"), 0);
    }
}

TEST_F(ConnectionServiceTest, StoredTagsThatAreNotAListOfTextsReadAsNoTags)
{
    auto c = make("web", {"a"});
    // One bad element spoils the whole list: ["x",1] reads as no tags, not as "x" alone. Blanks
    // around elements and JSON escapes are fine, while a trailing comma or text after the closing
    // bracket is not.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {R"(["x","y"])", {"x", "y"}}, {"not json", {}}, {"null", {}},       {R"({"a":"b"})", {}},
        {"[1,2]", {}},                {R"(["x",1])", {}}, {"", {}},         {"[", {}},
        {" [ \"a\" ,\t\"b\" ]\n", {"a", "b"}}, {R"(["a\"b","\u00e9"])", {"a\"b", "\xc3\xa9"}},
        {R"(["a",])", {}},            {R"(["a"] x)", {}}, {"[]", {}},
    };
    for (const auto& [stored, want] : cases) {
        SCOPED_TRACE(stored);
        // Written with SQL, because creating through the service would store well-formed JSON.
        ASSERT_TRUE(db->exec("UPDATE connections SET tags = ? WHERE id = ?", stored, c.ID).ok());
        EXPECT_EQ(svc->GetConnection(c.ID).value().Tags, want);
        // The single read, the list and the JSON form have to agree on what a broken value means.
        EXPECT_EQ(svc->ListConnections().value().at(0).Tags, want);
        EXPECT_EQ(json(svc->GetConnection(c.ID).value())["tags"], json(want));
    }
    // NULL is handled apart from the table because its cases are all texts.
    ASSERT_TRUE(db->exec("UPDATE connections SET tags = NULL WHERE id = ?", c.ID).ok());
    EXPECT_EQ(json(svc->GetConnection(c.ID).value())["tags"], json::array());
}

// The three kinds of field treat absence differently. Leaving out the credential clears it,
// leaving out the group keeps it and only an explicit null removes it, and leaving out tags or
// sending null keeps them while [] empties them.
TEST_F(ConnectionServiceTest, UpdateAssignsPresentFieldsAlwaysTheCredentialAndANullGroup)
{
    auto group = svc->CreateGroup("g", std::nullopt).value();
    // Inserted with a fixed id so that the literal 5 in the cases satisfies the foreign key.
    ASSERT_TRUE(db->exec("INSERT INTO credentials (id, name, type) VALUES (5, 'c', 'password')").ok());

    struct Case {
        const char* input; // the page's JSON
        const char* name;
        std::vector<std::string> tags;
        std::optional<std::int64_t> credential;
        std::optional<std::int64_t> group;
        const char* notes;
    } cases[] = {
        {R"({})", "web", {"a"}, std::nullopt, group.ID, "n"},
        {R"({"credentialId": 5})", "web", {"a"}, 5, group.ID, "n"},
        // "No Group": an explicit null takes the connection out of its group.
        {R"({"credentialId": null, "groupId": null})", "web", {"a"}, std::nullopt, std::nullopt, "n"},
        {R"({"tags": null})", "web", {"a"}, std::nullopt, group.ID, "n"},
        {R"({"tags": []})", "web", {}, std::nullopt, group.ID, "n"},
        {R"({"tags": ["x", "y"], "notes": "", "name": "db"})", "db", {"x", "y"}, std::nullopt, group.ID, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Each case starts from a new connection that has both a group and credential 5, so an
        // empty result afterwards proves that the update cleared it.
        CreateConnectionInput in{"web", "h", 22, "ssh", group.ID, 5};
        in.Tags = {"a"};
        in.Notes = "n";
        auto id = svc->CreateConnection(in).value().ID;

        // The input goes through the JSON conversion because the difference between a missing
        // member and a null one has to survive it.
        auto got = svc->UpdateConnection(id, json::parse(c.input).get<UpdateConnectionInput>());
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(got->Name, c.name);
        EXPECT_EQ(got->Tags, c.tags);
        EXPECT_EQ(got->CredentialID, c.credential);
        EXPECT_EQ(got->GroupID, c.group);
        EXPECT_EQ(got->Notes, c.notes);
        EXPECT_EQ(got->Protocol, "ssh");
    }
}

TEST_F(ConnectionServiceTest, UpdateFailuresChangeNothing)
{
    auto c = make("web");
    // With a single row stored, the next id is free.
    auto missing = svc->UpdateConnection(c.ID + 1, UpdateConnectionInput{.Name = "x"});
    ASSERT_FALSE(missing.ok());
    // The phrase is that of the lookup, not of the update.
    EXPECT_EQ(missing.error().message(), "get connection: no rows in result set");

    // The new name is valid by itself; it must still not be stored, since an update applies as a
    // whole or not at all.
    auto badCredential = svc->UpdateConnection(c.ID, UpdateConnectionInput{.Name = "x", .CredentialID = 9});
    ASSERT_FALSE(badCredential.ok());
    EXPECT_EQ(badCredential.error().message(), "update connection: FOREIGN KEY constraint failed");
    EXPECT_EQ(column(c.ID, "name"), "web");

    struct Case {
        const char* input;
        const char* message;
    } cases[] = {
        {R"({"name": "x", "port": 70000})", "update connection: port 70000 is outside 1 to 65535"},
        {R"({"name": "x", "port": -1})", "update connection: port -1 is outside 1 to 65535"},
        {R"({"name": "x", "protocol": "telnet"})", "update connection: CHECK constraint failed: protocol IN ('ssh', 'rdp')"},
    };
    // Each input pairs a good name with one bad field, and the name is read from the table
    // afterwards to show that nothing was written.
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.input);
        auto got = svc->UpdateConnection(c.ID, json::parse(bad.input).get<UpdateConnectionInput>());
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), bad.message);
        EXPECT_EQ(column(c.ID, "name"), "web");
    }
}

TEST_F(ConnectionServiceTest, AnEditToAnotherProtocolAndPortSticks)
{
    auto c = make("web");
    // Both fields change in one update, and the returned record must already show the new values.
    auto got = svc->UpdateConnection(c.ID, json::parse(R"({"protocol": "rdp", "port": 3389})").get<UpdateConnectionInput>());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Protocol, "rdp");
    EXPECT_EQ(got->Port, 3389);
    // Without the member the protocol stays.
    EXPECT_EQ(svc->UpdateConnection(c.ID, UpdateConnectionInput{.Name = "web2"}).value().Protocol, "rdp");
}

TEST_F(ConnectionServiceTest, GroupNamesAreNeitherBlankNorTwiceInOneFolder)
{
    // Two levels to compare against: Production at the top and Web inside it.
    auto prod = svc->CreateGroup("Production", std::nullopt).value();
    auto web = svc->CreateGroup("Web", prod.ID).value();
    // Names clash without regard to case, but only among groups with the same parent. So "WEB" is
    // refused inside Production, while "Web" is allowed at the top level. A name of blanks and
    // tabs counts as empty.
    struct Case {
        const char* name;
        std::optional<std::int64_t> parent;
        const char* message; // "" when it is allowed
    } cases[] = {
        {"", std::nullopt, "create group: a group needs a name"},
        {"  \t", prod.ID, "create group: a group needs a name"},
        {"production", std::nullopt, "create group: a group named \"production\" already exists there"},
        {"WEB", prod.ID, "create group: a group named \"WEB\" already exists there"},
        {"Web", std::nullopt, ""}, // another folder
        {"Production", web.ID, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = svc->CreateGroup(c.name, c.parent);
        // An empty message starts with the terminating zero, so this is false for the allowed
        // cases.
        if (*c.message) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), c.message);
        } else {
            EXPECT_TRUE(got.ok()) << got.error().message();
        }
    }

    auto lab = svc->CreateGroup("Lab", prod.ID).value();
    // Lab lies beside Web in Production, so renaming follows the same rules as creating.
    EXPECT_EQ(svc->RenameGroup(lab.ID, "web").error().message(), "rename group: a group named \"web\" already exists there");
    EXPECT_EQ(svc->RenameGroup(lab.ID, " ").error().message(), "rename group: a group needs a name");
    EXPECT_TRUE(svc->RenameGroup(lab.ID, "LAB").ok()); // its own name in another case
    EXPECT_EQ(svc->RenameGroup(lab.ID + 100, "x").error().message(), "rename group: no rows in result set");
}

TEST_F(ConnectionServiceTest, ListOrdersBySortOrderThenNameByteWise)
{
    // Inserted out of order. Byte-wise, capitals sort before small letters, so Beta comes ahead of
    // alpha; a comparison without case would mix them.
    for (const char* n : {"beta", "Alpha", "alpha", "Beta"}) make(n);
    EXPECT_EQ(names(svc->ListConnections().value()), (std::vector<std::string>{"Alpha", "Beta", "alpha", "beta"}));
    // The sort order outranks the name: -1 goes before the default 0, though beta was last by
    // name.
    ASSERT_TRUE(db->exec("UPDATE connections SET sort_order = -1 WHERE name = 'beta'").ok());
    EXPECT_EQ(names(svc->ListConnections().value()).front(), "beta");

    ASSERT_TRUE(db->exec("DELETE FROM connections").ok());
    auto empty = svc->ListConnections();
    ASSERT_TRUE(empty.ok());
    // An empty list must become [] in JSON and not null.
    EXPECT_EQ(json(*empty), json::array());
}

TEST_F(ConnectionServiceTest, SearchTreatsPercentAndUnderscoreAsWildcardsAndMatchesTagText)
{
    // The two names differ in one character only, so a query with an underscore shows whether it
    // matches literally or as a wildcard.
    make("a_b");
    make("axb");
    make("web", {"prod", "eu"});
    make("db", {}, "50% full");
    make("mail", {}, "", "MAIL.example.org");

    // "a_b" also finds "axb", and "%" alone finds all five. "50%" finds the row whose notes hold
    // "50% full", so notes are searched as well. None of these rows was ever used, so they come in
    // order of name.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"a_b", {"a_b", "axb"}},
        {"%", {"a_b", "axb", "db", "mail", "web"}},
        {"50%", {"db"}},
        {"PROD", {"web"}},               // case-insensitive
        {R"("prod","eu")", {"web"}},     // the stored JSON text, quotes and comma
        {"mail.EXAMPLE", {"mail"}},      // host name
        {"'; DROP TABLE connections; --", {}},
        {"nothing", {}},
    };
    for (const auto& [query, want] : cases) {
        SCOPED_TRACE(query);
        auto got = svc->Search(query);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(names(*got), want);
    }
    // The query shaped like an SQL command was treated as plain text: the table and its five rows
    // are still there.
    EXPECT_EQ(count("connections"), 5);
}

TEST_F(ConnectionServiceTest, SearchListsRecentlyUsedFirstAndNeverUsedLast)
{
    // The two unused ones are created in reverse order of name, so their place in the result
    // cannot come from the order of insertion.
    for (const char* n : {"b-never", "a-never", "old", "new"}) make(n);
    ASSERT_TRUE(db->exec("UPDATE connections SET last_connected = '2025-01-01 00:00:00' WHERE name = 'old'").ok());
    ASSERT_TRUE(db->exec("UPDATE connections SET last_connected = '2025-06-01 00:00:00' WHERE name = 'new'").ok());
    auto got = svc->Search("").value();
    // June comes before January, then the rows without a time follow by name.
    EXPECT_EQ(names(got), (std::vector<std::string>{"new", "old", "a-never", "b-never"}));
    // Stored with a blank between date and time, returned with T and Z.
    EXPECT_EQ(got[0].LastConnected, "2025-06-01T00:00:00Z");
}

TEST_F(ConnectionServiceTest, FilterByTagMatchesWholeTagsExactlyAndSurvivesBrokenRows)
{
    make("c", {"prod"});
    // Holds the tag twice, so it appears twice in the result for "prod".
    make("a", {"prod", "prod"});
    make("b", {"Prod", "production"});
    // This tag shows that the filter has no wildcards: asking for "%" finds this row and not every
    // row.
    make("d", {"%"});
    auto broken = make("broken");
    ASSERT_TRUE(db->exec("UPDATE connections SET tags = 'not json' WHERE id = ?", broken.ID).ok());
    make("object");
    // A JSON object with "prod" as a value is not a list of tags and must not match. Together with
    // the broken row above, it also must not make the query fail for the others.
    ASSERT_TRUE(db->exec(R"(UPDATE connections SET tags = '{"k":"prod"}' WHERE name = 'object')").ok());

    // Case counts and parts of a tag do not match: "Prod" finds only b, and "pro" finds nothing
    // although three rows have longer tags that begin with it.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"prod", {"a", "a", "c"}}, // listed once per matching element
        {"Prod", {"b"}},
        {"%", {"d"}},
        {"pro", {}},
    };
    for (const auto& [tag, want] : cases) {
        SCOPED_TRACE(tag);
        auto got = svc->FilterByTag(tag);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(names(*got), want);
    }
}

TEST_F(ConnectionServiceTest, GroupsFormATreeToAnyDepthWhateverTheirOrder)
{
    // Without groups the tree is an empty array in JSON, not null.
    EXPECT_EQ(json(svc->ListGroups().value()), json::array());

    // Created child first in name order, so the tree cannot rely on it.
    auto top = svc->CreateGroup("z-top", std::nullopt).value();
    auto mid = svc->CreateGroup("b-mid", top.ID).value();
    auto leaf = svc->CreateGroup("a-leaf", mid.ID).value();
    auto other = svc->CreateGroup("a-other", std::nullopt).value();
    EXPECT_TRUE(leaf.Children.empty());
    // A new group is returned with its parent's id and without children; the nesting appears in
    // ListGroups.
    EXPECT_EQ(leaf.ParentID, mid.ID);

    auto tree = svc->ListGroups().value();
    // Only groups without a parent are at the top, sorted by name, so z-top is at index 1 with its
    // branch below it.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].Name, "a-other");
    EXPECT_EQ(tree[1].Name, "z-top");
    ASSERT_EQ(tree[1].Children.size(), 1u);
    ASSERT_EQ(tree[1].Children[0].Children.size(), 1u);
    EXPECT_EQ(tree[1].Children[0].Children[0].ID, leaf.ID);

    json j = tree;
    // A group without children leaves the member out altogether instead of sending an empty array,
    // so a reader of the JSON has to allow for its absence.
    EXPECT_FALSE(j[0].contains("children"));
    EXPECT_EQ(j[1]["children"][0]["children"][0]["name"], "a-leaf");
    EXPECT_EQ(j[1]["children"][0]["parentId"], top.ID);
    EXPECT_EQ(j[0]["icon"], "");
    (void)other;

    ASSERT_TRUE(svc->RenameGroup(mid.ID, "renamed").ok());
    EXPECT_FALSE(svc->RenameGroup(9999, "nobody").ok()); // not a silent success
    // The rename changes the name only; the group is still the child of z-top.
    EXPECT_EQ(svc->ListGroups().value()[1].Children[0].Name, "renamed");
}

TEST_F(ConnectionServiceTest, GroupsMoveWithTheirContentsButNeverIntoThemselves)
{
    // Builds a over b over c, and beside it "other" holding a group "B", whose name equals b apart
    // from case.
    auto a = svc->CreateGroup("a", std::nullopt).value();
    auto b = svc->CreateGroup("b", a.ID).value();
    auto c = svc->CreateGroup("c", b.ID).value();
    auto other = svc->CreateGroup("other", std::nullopt).value();
    auto twin = svc->CreateGroup("B", other.ID).value();

    // Moving a under c would close the circle a, b, c, a and cut the branch off from the top
    // level, so the whole chain of ancestors counts and not just the direct parent. The other
    // refusals are a name already taken in the target, a missing target and a missing group.
    struct Case {
        std::int64_t id;
        std::optional<std::int64_t> parent;
        const char* refusal;
    } refused[] = {
        {a.ID, a.ID, "move group: a group cannot move into itself or one of its subgroups"},
        {a.ID, c.ID, "move group: a group cannot move into itself or one of its subgroups"},
        {b.ID, other.ID, "move group: a group named \"b\" already exists there"},
        {a.ID, 9999, "move group: the target group no longer exists"},
        {9999, std::nullopt, "move group: the group no longer exists"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.refusal);
        // The message is compared in full, so each case must fail for its own reason.
        EXPECT_EQ(svc->MoveGroup(k.id, k.parent).error().message(), k.refusal);
    }
    (void)twin;

    // A move takes the subgroups along; the top level takes a group back.
    ASSERT_TRUE(svc->MoveGroup(b.ID, std::nullopt).ok());
    // The same move was refused above; it is allowed now because b went to the top level and took
    // c with it. The order of these two moves therefore matters.
    ASSERT_TRUE(svc->MoveGroup(a.ID, c.ID).ok()); // c is no longer under a
    auto tree = svc->ListGroups().value();
    // The roots are now b and other. Following first children from b leads through c to a.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[0].Name, "b");
    EXPECT_EQ(tree[0].Children.at(0).Children.at(0).ID, a.ID);
}

TEST_F(ConnectionServiceTest, DeletingAGroupKeepsItsChildrenAndConnections)
{
    auto top = svc->CreateGroup("top", std::nullopt).value();
    auto child = svc->CreateGroup("child", top.ID).value();
    // Placed in the group that is about to be deleted, next to a subgroup of it.
    CreateConnectionInput in{"web", "h", 22, "ssh", top.ID};
    auto conn = svc->CreateConnection(in).value();

    ASSERT_TRUE(svc->DeleteGroup(top.ID).ok());
    ASSERT_TRUE(svc->DeleteGroup(top.ID).ok()); // gone already: not an error
    auto tree = svc->ListGroups().value();
    // The child moves up to the top level and the connection loses its group, but both remain:
    // deleting a group removes nothing that was in it.
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].ID, child.ID);
    EXPECT_FALSE(tree[0].ParentID);
    EXPECT_FALSE(svc->GetConnection(conn.ID).value().GroupID);

    ASSERT_TRUE(svc->DeleteConnection(conn.ID).ok());
    // Deleting is repeatable, for connections as for groups. Reading the deleted record is still
    // an error.
    ASSERT_TRUE(svc->DeleteConnection(conn.ID).ok());
    EXPECT_EQ(svc->GetConnection(conn.ID).error().message(), "get connection: no rows in result set");
}

TEST_F(ConnectionServiceTest, CreateGroupWithAMissingParentFails)
{
    // The table is empty, so no group can have the id 42.
    auto got = svc->CreateGroup("g", 42);
    ASSERT_FALSE(got.ok());
    // The refusal comes from the database's foreign key, with the create phrase in front.
    EXPECT_EQ(got.error().message(), "create group: FOREIGN KEY constraint failed");
    EXPECT_EQ(count("groups"), 0);
}

TEST_F(ConnectionServiceTest, InputRecordsRejectMembersOfTheWrongType)
{
    // Covers a number sent as text, a number too large for an int, a fraction, a list with a
    // non-text element, and a value that is not an object at all.
    const char* bad[] = {R"({"port": "22"})", R"({"port": 1e30})", R"({"port": 22.5})", R"({"tags": [1]})",
                         R"({"groupId": "1"})", R"([])", R"({"name": 5})"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // A type derived from json::exception passes as well. Both input records are held to the
        // same rules, so creating and updating refuse the same members.
        EXPECT_THROW(json::parse(text).get<CreateConnectionInput>(), json::exception);
        EXPECT_THROW(json::parse(text).get<UpdateConnectionInput>(), json::exception);
    }
    // A whole number written with a decimal point is accepted, and a null group reads as no group.
    auto in = json::parse(R"({"name": "a", "port": 2222.0, "groupId": null})").get<CreateConnectionInput>();
    EXPECT_EQ(in.Port, 2222);
    EXPECT_FALSE(in.GroupID);
}

} // namespace
} // namespace tarnel::connections

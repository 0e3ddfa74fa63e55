/*
 * Exercises ConversationManager against a real database file, through its public calls and now and
 * then through raw SQL. Each test gets a new migrated database and a manager whose clock is a
 * fixture field, so times can be checked to the millisecond. Tests build up conversations with
 * turns, token counts or audit entries, then read them back through List, GetMessages and
 * ListAudit. Between them they pin down title cutting, ordering by last update, exact error texts,
 * JSON round trips, concurrent appends, and what a delete takes with it.
 */
#include "ai/conversation_manager.h"

#include "db/migrate.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace tarnel::ai {
namespace {

// Walks the string one character at a time: the high bits of the lead byte give the number n of
// continuation bytes, each of which must look like 10xxxxxx. A sequence running past the end fails
// before it is read: for "\xE2\x82", n is 2 and 0 + 2 >= 2, so the result is false. The empty
// string passes.
bool validUTF8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (n < 0 || i + n >= s.size()) return false;
        for (int k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// gtest builds a new fixture for each test, so no conversation, clock change or audit entry
// carries over from one test to the next.
class ConversationManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: the schema has to be in place before a test makes its first call on
        // the manager.
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        // The lambda captures the fixture, not a time, so a later change to now is seen by the
        // manager's next clock reading.
        conversations = std::make_unique<ConversationManager>(db, [this] { return now; });
    }

    std::string create()
    {
        // Uses EXPECT because gtest's ASSERT macros only compile in functions returning void.
        auto c = conversations->Create("claude-test");
        EXPECT_TRUE(c.ok()) << c.error().message();
        return c->ID;
    }

    std::string titleOf(const std::string& id)
    {
        auto list = conversations->List().value();
        for (const auto& s : list)
            if (s.ID == id) return s.Title;
        // A marker rather than "", since an empty title is a legitimate value for a row whose
        // title is NULL.
        return "<missing>";
    }

    // Declared first and so destroyed last, after the manager and the fixture's hold on the
    // database inside it are gone.
    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    // The manager's clock: 2025-03-01 08:15:00 UTC until a test moves it.
    std::chrono::system_clock::time_point now{std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(8) +
                                              std::chrono::minutes(15)};
    std::unique_ptr<ConversationManager> conversations;
};

TEST_F(ConversationManagerTest, CreateStartsEmptyAndListsNewestFirst)
{
    using std::chrono::milliseconds;
    EXPECT_TRUE(conversations->List().value().empty());
    auto first = conversations->Create("model-a").value();
    EXPECT_EQ(first.ID.size(), 36u);
    EXPECT_EQ(first.Title, "New conversation");
    EXPECT_EQ(first.Model, "model-a");
    EXPECT_EQ(first.CreatedAt, "2025-03-01T08:15:00.000Z");
    EXPECT_EQ(first.UpdatedAt, first.CreatedAt);
    EXPECT_TRUE(conversations->GetMessages(first.ID).value().empty());

    // Times are kept to the millisecond: one apart is enough to order by.
    now += milliseconds(1);
    // The clock moved by 1 ms, hence .001 below; with equal times the newest-first check would
    // have nothing to decide it.
    auto second = conversations->Create("model-b").value();
    EXPECT_EQ(second.CreatedAt, "2025-03-01T08:15:00.001Z");
    auto list = conversations->List().value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ID, second.ID);

    // A turn added to the older one makes it the most recent.
    now += milliseconds(1);
    ASSERT_TRUE(conversations->AddMessage(first.ID, {"assistant", {ContentBlock::text("hi")}}).ok());
    list = conversations->List().value();
    EXPECT_EQ(list[0].ID, first.ID);
    EXPECT_EQ(list[0].CreatedAt, "2025-03-01T08:15:00.000Z");
    // Two steps of 1 ms give .002, while CreatedAt keeps the time of creation.
    EXPECT_EQ(list[0].UpdatedAt, "2025-03-01T08:15:00.002Z");
    // So does its token count, a second later.
    now += std::chrono::seconds(1);
    ASSERT_TRUE(conversations->UpdateTokenUsage(second.ID, {1, 1, 0, 0}).ok());
    list = conversations->List().value();
    EXPECT_EQ(list[0].ID, second.ID);
    EXPECT_EQ(list[0].UpdatedAt, "2025-03-01T08:15:01.002Z");

    // After the token update the older conversation is at index 1. The loop fixes the key names of
    // the JSON form, so renaming one breaks this test.
    nlohmann::json j = list[1];
    for (const char* key : {"id", "title", "model", "createdAt", "updatedAt", "tokensIn", "tokensOut",
                            "cacheReadTokens", "cacheWriteTokens"})
        EXPECT_TRUE(j.contains(key)) << key;
}

TEST_F(ConversationManagerTest, TheFirstUserTurnNamesTheConversation)
{
    const std::string e = "\xC3\xA9"; // two bytes
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    struct Case {
        const char* name;
        std::string role;
        std::vector<ContentBlock> content;
        std::string want;
    };
    // The limit is counted in bytes, not characters. Up to 80 bytes stay; longer text keeps at
    // most 77 and gains "...", which makes 80 again. The cut moves back rather than split a
    // character: with 75 'a' and a three-byte character in bytes 75 to 77, a cut at 77 would leave
    // two of its bytes, so the title keeps 75.
    const std::vector<Case> cases = {
        {"80 bytes stay whole", "user", {ContentBlock::text(std::string(80, 'a'))}, std::string(80, 'a')},
        {"81 bytes are cut at 77", "user", {ContentBlock::text(std::string(81, 'a'))}, std::string(77, 'a') + "..."},
        {"a character across byte 77 is left out whole", "user",
         {ContentBlock::text(std::string(76, 'a') + e + std::string(10, 'b'))}, std::string(76, 'a') + "..."},
        {"a three-byte character across byte 77", "user",
         {ContentBlock::text(std::string(75, 'a') + euro + std::string(10, 'b'))}, std::string(75, 'a') + "..."},
        {"a character ending at byte 77 stays", "user",
         {ContentBlock::text(std::string(75, 'a') + e + std::string(10, 'b'))}, std::string(75, 'a') + e + "..."},
        {"the first non-empty text block", "user",
         {ContentBlock::image("image/jpeg", "AAAA"), ContentBlock::text(""), ContentBlock::text("check disk")},
         "check disk"},
        {"an assistant turn first keeps the default", "assistant", {ContentBlock::text("hello")}, "New conversation"},
        {"no text keeps the default", "user", {ContentBlock::image("image/jpeg", "AAAA")}, "New conversation"},
    };
    for (const auto& c : cases) {
        // Each case needs its own conversation, because a title is taken from the first turn
        // alone.
        std::string id = create();
        ASSERT_TRUE(conversations->AddMessage(id, {c.role, c.content}).ok()) << c.name;
        std::string title = titleOf(id);
        EXPECT_EQ(title, c.want) << c.name;
        EXPECT_TRUE(validUTF8(title)) << c.name;
    }

    // Only the very first turn names it.
    std::string id = create();
    ASSERT_TRUE(conversations->AddMessage(id, {"user", {ContentBlock::text("first")}}).ok());
    ASSERT_TRUE(conversations->AddMessage(id, {"assistant", {ContentBlock::text("reply")}}).ok());
    ASSERT_TRUE(conversations->AddMessage(id, {"user", {ContentBlock::text("second")}}).ok());
    EXPECT_EQ(titleOf(id), "first");
}

TEST_F(ConversationManagerTest, UnknownIdsAreNotFound)
{
    EXPECT_EQ(conversations->Delete("nope").error().message(), "conversation nope not found");
    EXPECT_EQ(conversations->GetMessages("nope").error().message(), "conversation nope not found");
    EXPECT_EQ(conversations->AddMessage("nope", {"user", {ContentBlock::text("x")}}).error().message(),
              "conversation nope not found");
    // Unlike the calls above, a token update for an unknown id reports success, and the empty list
    // below shows that it creates no conversation.
    EXPECT_TRUE(conversations->UpdateTokenUsage("nope", {1, 2, 3, 4}).ok());
    EXPECT_TRUE(conversations->List().value().empty());
}

TEST_F(ConversationManagerTest, RowsWrittenByOthersStillRead)
{
    // Goes round the manager to get a row with a NULL title and no times given; List must read the
    // title as "" and still supply a time ending in Z.
    ASSERT_TRUE(db->exec("INSERT INTO conversations (id, title, model) VALUES ('x', NULL, 'm')").ok());
    auto list = conversations->List().value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Title, "");
    EXPECT_EQ(list[0].CreatedAt.back(), 'Z');

    ASSERT_TRUE(db->exec("UPDATE conversations SET messages = '{broken' WHERE id = 'x'").ok());
    auto msgs = conversations->GetMessages("x");
    ASSERT_FALSE(msgs.ok());
    // rfind with position 0 is a starts-with test: the prefix is fixed, and the detail after it is
    // left open.
    EXPECT_EQ(msgs.error().message().rfind("unmarshal messages: ", 0), 0u) << msgs.error().message();
    // Appending to a broken history fails the same way and writes nothing.
    auto st = conversations->AddMessage("x", {"user", {ContentBlock::text("x")}});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("unmarshal messages: ", 0), 0u);
}

TEST_F(ConversationManagerTest, MessagesSurviveARoundTripUnchanged)
{
    std::string id = create();
    const std::vector<Message> turns = {
        {"user", {ContentBlock::text("what is on screen? \xF0\x9F\x96\xA5")}},
        {"assistant",
         {ContentBlock::text("Let me look."),
          ContentBlock::toolUse("toolu_1", "screenshot", R"({"session":"s-1","nested":{"n":[1,2.5,true,null]}})")}},
        {"user",
         {ContentBlock::toolResult("toolu_1", {ContentBlock::text("ok"), ContentBlock::image("image/jpeg", "/9j/4AAQ")},
                                   false)}},
        {"assistant", {ContentBlock::toolUse("toolu_2", "run", "{}")}},
        {"user", {ContentBlock::toolResult("toolu_2", {ContentBlock::text("exit 1")}, true)}},
    };
    for (const auto& m : turns) ASSERT_TRUE(conversations->AddMessage(id, m).ok());
    auto got = conversations->GetMessages(id).value();
    // Compared as JSON values, so the key order inside a tool input does not count.
    EXPECT_EQ(nlohmann::json(got), nlohmann::json(turns));
    ASSERT_EQ(got.size(), turns.size());
    // The input comes back parsed and written again, not byte for byte: nlohmann::json sorts
    // object keys, so "nested" now precedes "session". Values such as 2.5 and null are unchanged.
    EXPECT_EQ(got[1].Content[1].Input, R"({"nested":{"n":[1,2.5,true,null]},"session":"s-1"})");
    ASSERT_TRUE(got[2].Content[0].Content[1].Source.has_value());
    EXPECT_EQ(got[2].Content[0].Content[1].Source->Data, "/9j/4AAQ");
    EXPECT_TRUE(got[4].Content[0].IsError);
}

TEST_F(ConversationManagerTest, TextThatIsNotUTF8IsStoredWithReplacements)
{
    std::string id = create();
    ASSERT_TRUE(conversations->AddMessage(id, {"user", {ContentBlock::text("bin \xFF\xFE end")}}).ok());
    auto got = conversations->GetMessages(id).value();
    // Each bad byte becomes its own U+FFFD (EF BF BD), so two bytes in give six bytes out and the
    // text around them stays.
    EXPECT_EQ(got[0].Content[0].Text, "bin \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST_F(ConversationManagerTest, ConcurrentAppendsLoseNothing)
{
    std::string id = create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the rest may be captured by
        // reference since the threads are joined before it goes out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto st = conversations->AddMessage(id, {"user", {ContentBlock::text(std::to_string(t * 100 + i))}});
                EXPECT_TRUE(st.ok()) << st.error().message();
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads times 10 appends. Two appends that read the same history and both wrote it back
    // would leave fewer than 40. The order between threads is not checked.
    EXPECT_EQ(conversations->GetMessages(id).value().size(), 40u);
}

TEST_F(ConversationManagerTest, TokenUsageAddsUp)
{
    std::string id = create();
    std::string other = create();
    ASSERT_TRUE(conversations->UpdateTokenUsage(id, {100, 20, 0, 0}).ok());
    ASSERT_TRUE(conversations->UpdateTokenUsage(id, {5, 7, 300, 40}).ok());
    ASSERT_TRUE(conversations->UpdateTokenUsage(id, {1, 1, 1, 1}).ok());
    auto list = conversations->List().value();
    ASSERT_EQ(list.size(), 2u);
    // The clock never moves here, so both rows have the same update time; they are told apart by
    // ID, not by position.
    for (const auto& s : list) {
        if (s.ID == id) {
            // Updates add to the stored counts: 100 + 5 + 1 = 106 in, 20 + 7 + 1 = 28 out, 0 + 300
            // + 1 = 301 cache reads and 0 + 40 + 1 = 41 cache writes.
            EXPECT_EQ(s.TokensIn, 106);
            EXPECT_EQ(s.TokensOut, 28);
            EXPECT_EQ(s.CacheReadTokens, 301);
            EXPECT_EQ(s.CacheWriteTokens, 41);
        } else {
            EXPECT_EQ(s.ID, other);
            EXPECT_EQ(s.TokensIn + s.TokensOut + s.CacheReadTokens + s.CacheWriteTokens, 0);
        }
    }
}

TEST_F(ConversationManagerTest, AuditRoundTripAndCascade)
{
    std::string id = create();
    std::string keep = create();
    // The ID of 0 is not kept: entries read back have positive IDs that rise in the order they
    // were added.
    AuditEntry run{0, id, "toolu_1", "run_command", "ssh-1", R"({"command":"df -h"})", "approved", "exit 0", ""};
    AuditEntry shot{0, id, "toolu_2", "screenshot", "rdp-1", "{}", "auto", "", "", true};
    AuditEntry kept{0, keep, "", "list_sessions", "", "", "auto", "", ""};
    for (const auto& e : {run, shot, kept}) ASSERT_TRUE(conversations->AddAudit(e).ok());

    auto entries = conversations->ListAudit(id).value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_GT(entries[0].ID, 0);
    EXPECT_LT(entries[0].ID, entries[1].ID);
    EXPECT_EQ(entries[0].ConversationID, id);
    EXPECT_EQ(entries[0].ToolUseID, "toolu_1");
    EXPECT_EQ(entries[0].Tool, "run_command");
    EXPECT_EQ(entries[0].SessionID, "ssh-1");
    EXPECT_EQ(entries[0].Input, R"({"command":"df -h"})");
    EXPECT_EQ(entries[0].Decision, "approved");
    EXPECT_EQ(entries[0].ResultSummary, "exit 0");
    EXPECT_FALSE(entries[0].IsError);
    EXPECT_EQ(entries[0].At.back(), 'Z');
    EXPECT_TRUE(entries[1].IsError);
    nlohmann::json j = entries[1];
    EXPECT_EQ(j["conversationId"], id);
    EXPECT_EQ(j["toolUseId"], "toolu_2");
    EXPECT_EQ(j["isError"], true);

    // An audit entry must belong to an existing conversation; an unknown id is an error here,
    // unlike in UpdateTokenUsage.
    auto orphan = conversations->AddAudit({0, "nope", "", "run_command", "", "", "denied", "", ""});
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error().message().rfind("add audit entry: ", 0), 0u);

    // Records cache counts before the delete, so that the zero row count below has something to
    // prove.
    ASSERT_TRUE(conversations->UpdateTokenUsage(id, {1, 1, 1, 1}).ok());
    ASSERT_TRUE(conversations->Delete(id).ok());
    EXPECT_TRUE(conversations->ListAudit(id).value().empty());
    EXPECT_EQ(conversations->ListAudit(keep).value().size(), 1u);
    // Counts the whole table, which works because the kept conversation never had a token update.
    EXPECT_EQ(db->queryOne("SELECT count(*) FROM conversation_cache_tokens", [](db::Statement& s) { return s.int64(0); })
                  .value(),
              0);
    EXPECT_EQ(conversations->Delete(id).error().message(), "conversation " + id + " not found");
}

TEST_F(ConversationManagerTest, MigrationsRunAgainKeepEverything)
{
    std::string id = create();
    ASSERT_TRUE(conversations->UpdateTokenUsage(id, {0, 0, 9, 0}).ok());
    ASSERT_TRUE(conversations->AddAudit({0, id, "", "run_command", "", "", "auto", "", ""}).ok());
    // SetUp has already migrated this database, so this is a second run over existing data; it
    // must succeed and leave token counts and audit entries alone.
    ASSERT_TRUE(db::Migrate(*db).ok());
    EXPECT_EQ(conversations->List().value().at(0).CacheReadTokens, 9);
    EXPECT_EQ(conversations->ListAudit(id).value().size(), 1u);
}

} // namespace
} // namespace tarnel::ai

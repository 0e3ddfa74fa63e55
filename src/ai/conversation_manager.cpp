/*
 * Stores conversations, their token counts and the audit trail of tool calls in SQLite. A
 * conversation is one row whose messages column holds the whole history as a JSON array, so
 * AddMessage reads, extends and rewrites that array, while GetMessages only parses it. Cache token
 * counts have a table of their own, filled by UpdateTokenUsage and joined in by List. Times are
 * kept as SQLite text and turned into RFC 3339 on the way out.
 */
#include "ai/conversation_manager.h"

#include "base/log.h"
#include "base/time_text.h"
#include "base/uuid.h"

#include <nlohmann/json.hpp>

namespace tarnel::ai {
namespace {

using nlohmann::json;

constexpr const char* defaultTitle = "New conversation";
constexpr std::size_t maxTitle = 80;
// Leaves room for the three dots: 77 + 3 = 80 bytes.
constexpr std::size_t titleCut = 77;

Error notFound(const std::string& id) { return Error("conversation " + id + " not found"); }

// The history as stored, with GetMessages' errors.
Result<std::vector<Message>> readMessages(db::Connection& c, const std::string& id)
{
    auto stmt = TRY_WRAP(c.prepare("SELECT messages FROM conversations WHERE id = ?"), "get messages");
    stmt.bind(1, id);
    // No row means the id is unknown, which is an error here; a new conversation has the row with
    // '[]' and gives an empty list.
    if (!TRY_WRAP(stmt.step(), "get messages")) return notFound(id);
    std::string text = stmt.text(0);
    // Covers both text that is not JSON and JSON that does not have the shape of messages.
    try {
        return json::parse(text).get<std::vector<Message>>();
    } catch (const json::exception& e) {
        return wrap("unmarshal messages", Error(e.what()));
    }
}

// The first non-empty text of a turn, cut to fit a title without splitting a
// character.
std::string titleOf(const Message& m)
{
    for (const ContentBlock& b : m.Content) {
        if (b.Type != "text" || b.Text.empty()) continue;
        if (b.Text.size() <= maxTitle) return b.Text;
        // Lengths are in bytes. A byte of the form 10xxxxxx continues a UTF-8 character, so the
        // cut moves back to where that character starts. If a two-byte letter fills bytes 76 and
        // 77, the cut goes from 77 to 76 and the title is 76 + 3 = 79 bytes. Index 77 exists,
        // since the text is longer than 80 here.
        std::size_t cut = titleCut;
        while (cut > 0 && (static_cast<unsigned char>(b.Text[cut]) & 0xC0) == 0x80) --cut;
        return b.Text.substr(0, cut) + "...";
    }
    return "";
}

} // namespace

void to_json(json& j, const ConversationSummary& s)
{
    j = json{{"id", s.ID}, {"title", s.Title}, {"model", s.Model}, {"createdAt", s.CreatedAt},
        {"updatedAt", s.UpdatedAt}, {"tokensIn", s.TokensIn}, {"tokensOut", s.TokensOut},
        {"cacheReadTokens", s.CacheReadTokens}, {"cacheWriteTokens", s.CacheWriteTokens}};
}

void to_json(json& j, const AuditEntry& e)
{
    j = json{{"id", e.ID}, {"conversationId", e.ConversationID}, {"toolUseId", e.ToolUseID}, {"tool", e.Tool},
        {"sessionId", e.SessionID}, {"input", e.Input}, {"decision", e.Decision},
        {"resultSummary", e.ResultSummary}, {"isError", e.IsError}, {"at", e.At}};
}

// Milliseconds, so turns within one second still order by time.
std::string ConversationManager::now() const { return sqliteTime(now_()); }

Result<ConversationSummary> ConversationManager::Create(const std::string& model)
{
    ConversationSummary s;
    s.ID = newUUID();
    s.Title = defaultTitle;
    s.Model = model;
    // Taken once, so a new conversation has the same created and updated time.
    const std::string at = now();
    // The times are read back from the row, so the summary shows them as stored and converted just
    // as List does.
    auto times = db_->queryOne("INSERT INTO conversations (id, title, model, messages, tokens_in, tokens_out, "
                               "created_at, updated_at) VALUES (?, ?, ?, '[]', 0, 0, ?, ?) RETURNING created_at, updated_at",
                               [](db::Statement& st) { return std::make_pair(st.text(0), st.text(1)); },
                               s.ID, s.Title, s.Model, at, at);
    if (!times.ok()) return wrap("create conversation", std::move(times).error());
    if (*times) {
        s.CreatedAt = sqliteTimeToRFC3339((*times)->first);
        s.UpdatedAt = sqliteTimeToRFC3339((*times)->second);
    }
    return s;
}

Status ConversationManager::AddMessage(const std::string& id, const Message& m)
{
    // One transaction, so two turns added at once cannot lose one.
    return db_->transaction([&](db::Connection& c) -> Status {
        // An unknown id ends the call here, before anything is written.
        std::vector<Message> messages = TRY(readMessages(c, id));
        messages.push_back(m);
        std::string text;
        try {
            // Text that is not UTF-8 (a binary file's bytes) is stored with
            // replacement characters rather than refused.
            text = json(messages).dump(-1, ' ', false, json::error_handler_t::replace);
        } catch (const json::exception& e) {
            return wrap("marshal messages", Error(e.what()));
        }
        TRY_STATUS_WRAP(c.run("UPDATE conversations SET messages = ?, updated_at = ? WHERE id = ?", text, now(), id),
                        "update messages");
        // The new turn is already in the list, so a size of 1 means it is the first. Only a first
        // turn by the user names the conversation; if it has no text, the default title stays.
        if (messages.size() == 1 && messages[0].Role == "user") {
            if (std::string title = titleOf(messages[0]); !title.empty()) {
                // A failed rename is only logged, because an error returned from here would fail
                // the whole AddMessage over a title.
                if (auto st = c.run("UPDATE conversations SET title = ? WHERE id = ?", title, id); !st.ok())
                    log::warn("could not name conversation", {{"conversation", id}, {"error", st.error()}});
            }
        }
        return ok();
    });
}

Result<std::vector<Message>> ConversationManager::GetMessages(const std::string& id)
{
    return db_->with([&](db::Connection& c) { return readMessages(c, id); });
}

Result<std::vector<ConversationSummary>> ConversationManager::List()
{
    return db_->with([&](db::Connection& c) -> Result<std::vector<ConversationSummary>> {
        // The LEFT JOIN keeps conversations that have no cache counts yet, and COALESCE shows
        // those as 0. Newest change first; equal times fall back to the creation time and then to
        // the rowid, so the order is fixed. The column numbers below follow this SELECT and must
        // change with it.
        auto stmt = TRY_WRAP(c.prepare("SELECT c.id, COALESCE(c.title, ''), c.model, c.created_at, c.updated_at, "
                                       "COALESCE(c.tokens_in, 0), COALESCE(c.tokens_out, 0), "
                                       "COALESCE(u.cache_read_tokens, 0), COALESCE(u.cache_write_tokens, 0) "
                                       "FROM conversations c "
                                       "LEFT JOIN conversation_cache_tokens u ON u.conversation_id = c.id "
                                       "ORDER BY c.updated_at DESC, c.created_at DESC, c.rowid DESC"),
                             "list conversations");
        std::vector<ConversationSummary> out;
        while (TRY_WRAP(stmt.step(), "iterate conversations")) {
            ConversationSummary s;
            s.ID = stmt.text(0);
            s.Title = stmt.text(1);
            s.Model = stmt.text(2);
            s.CreatedAt = sqliteTimeToRFC3339(stmt.text(3));
            s.UpdatedAt = sqliteTimeToRFC3339(stmt.text(4));
            s.TokensIn = stmt.int64(5);
            s.TokensOut = stmt.int64(6);
            s.CacheReadTokens = stmt.int64(7);
            s.CacheWriteTokens = stmt.int64(8);
            out.push_back(std::move(s));
        }
        return out;
    });
}

Status ConversationManager::Delete(const std::string& id)
{
    return db_->with([&](db::Connection& c) -> Status {
        // The audit entries and cache counts go with it (ON DELETE CASCADE).
        TRY_STATUS_WRAP(c.run("DELETE FROM conversations WHERE id = ?", id), "delete conversation");
        // Counts the rows of the DELETE just run, so it must be asked on the same connection
        // before any other statement. Rows removed by the cascade are not counted.
        if (c.changes() == 0) return notFound(id);
        return ok();
    });
}

Status ConversationManager::UpdateTokenUsage(const std::string& id, TokenUsage u)
{
    auto st = db_->transaction([&](db::Connection& c) -> Status {
        // The counts are added to, not replaced: 100 stored and 50 new gives 150. COALESCE is
        // needed because NULL + 50 would stay NULL.
        TRY_STATUS(c.run("UPDATE conversations SET tokens_in = COALESCE(tokens_in, 0) + ?, "
                         "tokens_out = COALESCE(tokens_out, 0) + ?, updated_at = ? WHERE id = ?",
                         u.Input, u.Output, now(), id));
        // An unknown id, such as a conversation deleted while its reply was still streaming,
        // counts as success, and no cache row is written for it.
        if (c.changes() == 0) return ok();
        // The first use inserts the row and later ones add to it; excluded stands for the values
        // this INSERT brought. A stored 200 and a new 50 give 250.
        return c.run("INSERT INTO conversation_cache_tokens (conversation_id, cache_read_tokens, cache_write_tokens) "
                     "VALUES (?, ?, ?) ON CONFLICT (conversation_id) DO UPDATE SET "
                     "cache_read_tokens = COALESCE(cache_read_tokens, 0) + excluded.cache_read_tokens, "
                     "cache_write_tokens = COALESCE(cache_write_tokens, 0) + excluded.cache_write_tokens",
                     id, u.CacheRead, u.CacheWrite);
    });
    if (!st.ok()) return wrap("update token usage", std::move(st).error());
    return ok();
}

Status ConversationManager::AddAudit(const AuditEntry& e)
{
    // The id and the time are not given here, so they come from the table itself; ListAudit reads
    // both back.
    auto st = db_->exec("INSERT INTO copilot_audit (conversation_id, tool_use_id, tool, session_id, input, decision, "
                        "result_summary, is_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        e.ConversationID, e.ToolUseID, e.Tool, e.SessionID, e.Input, e.Decision, e.ResultSummary,
                        e.IsError);
    if (!st.ok()) return wrap("add audit entry", std::move(st).error());
    return ok();
}

Result<std::vector<AuditEntry>> ConversationManager::ListAudit(const std::string& conversationID)
{
    // Sorted by id, so entries with the same time still have a fixed order. A conversation without
    // entries, or an unknown one, gives an empty list and no error. The row function reads columns
    // by their place in this SELECT.
    auto rows = db_->query(
        "SELECT id, conversation_id, COALESCE(tool_use_id, ''), tool, COALESCE(session_id, ''), COALESCE(input, ''), "
        "decision, COALESCE(result_summary, ''), COALESCE(is_error, 0), created_at "
        "FROM copilot_audit WHERE conversation_id = ? ORDER BY id",
        [](db::Statement& s) {
            AuditEntry e;
            e.ID = s.int64(0);
            e.ConversationID = s.text(1);
            e.ToolUseID = s.text(2);
            e.Tool = s.text(3);
            e.SessionID = s.text(4);
            e.Input = s.text(5);
            e.Decision = s.text(6);
            e.ResultSummary = s.text(7);
            e.IsError = s.int64(8) != 0;
            e.At = sqliteTimeToRFC3339(s.text(9));
            return e;
        },
        conversationID);
    if (!rows.ok()) return wrap("list audit", std::move(rows).error());
    return std::move(rows).value();
}

} // namespace tarnel::ai

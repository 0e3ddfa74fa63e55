#pragma once
// The copilot's conversations (the conversations table): their turns as a
// JSON list, token usage, and an audit of every tool call made in them.

#include "ai/message.h"
#include "base/error.h"
#include "db/database.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnel::ai {

struct ConversationSummary {
    std::string ID, Title, Model, CreatedAt, UpdatedAt; // times in RFC 3339, UTC
    std::int64_t TokensIn = 0, TokensOut = 0, CacheReadTokens = 0, CacheWriteTokens = 0;
};

struct TokenUsage {
    std::int64_t Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0;
};

// One tool call: what was asked, what the user decided ("auto", "approved",
// "approved-for-session", "edited", "denied", "refused", "cancelled") and
// how it ended.
struct AuditEntry {
    std::int64_t ID = 0;
    std::string ConversationID, ToolUseID, Tool, SessionID, Input, Decision, ResultSummary, At;
    bool IsError = false;
};

void to_json(nlohmann::json& j, const ConversationSummary& s);
void to_json(nlohmann::json& j, const AuditEntry& e);

class ConversationManager {
public:
    // Stamps creations and changes (kept to the millisecond; the list is
    // ordered by them). Tests give a clock of their own.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit ConversationManager(std::shared_ptr<db::Database> db,
        Clock now = [] { return std::chrono::system_clock::now(); })
        : db_(std::move(db)), now_(std::move(now))
    {
    }

    Result<ConversationSummary> Create(const std::string& model);
    // Appends a turn; the first turn, when the user's, names the conversation.
    Status AddMessage(const std::string& id, const Message& m);
    Result<std::vector<Message>> GetMessages(const std::string& id);
    // Most recently updated first.
    Result<std::vector<ConversationSummary>> List();
    // With its audit entries.
    Status Delete(const std::string& id);
    // Adds to the counts; an unknown id changes nothing.
    Status UpdateTokenUsage(const std::string& id, TokenUsage u);

    Status AddAudit(const AuditEntry& e);
    // Oldest first.
    Result<std::vector<AuditEntry>> ListAudit(const std::string& conversationID);

private:
    std::string now() const;

    std::shared_ptr<db::Database> db_;
    const Clock now_;
};

} // namespace tarnel::ai

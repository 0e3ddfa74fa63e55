#pragma once
// The copilot's front: login, conversations, and the agent loop that answers
// one user message. The loop sends the conversation to the model, gathers the
// streamed reply into an assistant turn, carries out its tool calls (asking
// the user first for every call that changes something), stores the results
// as the next turn and asks again, until the model answers without tools or
// twenty rounds have passed. The page follows an exchange through
// "copilot:event" events and steers it through AnswerApproval and Cancel.
//
// Locks: mu_ guards the table of running exchanges and of terminal buffers;
// it is never held while a tool runs, the model is asked or a buffer's own
// lock is taken.

#include "ai/approvals.h"
#include "ai/claude_client.h"
#include "ai/conversation_manager.h"
#include "ai/oauth_manager.h"
#include "ai/redactor.h"
#include "ai/terminal_buffer.h"
#include "ai/terminal_text.h"
#include "ai/tool_router.h"
#include "base/error.h"
#include "base/mutex.h"
#include "settings/settings_service.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnel::ai {

// At most this many model requests per user message.
constexpr int MaxToolRounds = 20;

struct ToolCallResult {
    std::string Name;
    std::string Input;                     // raw JSON as the model sent it
    std::optional<nlohmann::json> Result;  // null when the call failed
    std::string Error;
};

struct ChatResponse {
    std::string Text;
    std::vector<ToolCallResult> ToolCalls;
    bool Cancelled = false;
};

void to_json(nlohmann::json& j, const ToolCallResult& r);
void to_json(nlohmann::json& j, const ChatResponse& r);

// The session (or saved connection) a tool call acts on, as the user reads it.
struct ToolTarget {
    std::string SessionID;
    std::int64_t ConnectionID = 0;
    std::string Name;
    std::string Host;
    std::string Protocol;
    bool ReadOnly = false; // the connection is read-only for the copilot
};
void to_json(nlohmann::json& j, const ToolTarget& t);

struct AIServiceHooks {
    // Hands one event to the page (any thread; must not block).
    std::function<void(std::string name, std::string value)> emit;
    // Opens a web address in the system browser (the login page).
    std::function<Status(const std::string& url)> openURL;
    // What a session id or a saved connection is; nothing when unknown.
    std::function<std::optional<ToolTarget>(const std::string& sessionID)> describeSession;
    std::function<std::optional<ToolTarget>(std::int64_t connectionID)> describeConnection;
    // A remote file's text as it is now, for the diff shown before a write.
    std::function<Result<std::string>(const std::string& sessionID, const std::string& path)> readRemoteFile;
    // The API key kept in the vault: stored encrypted, read back ("" when
    // none is stored or the vault is locked), and removed.
    std::function<Status(const std::string& key)> storeAPIKey;
    std::function<std::string()> loadAPIKey;
    std::function<Status()> clearAPIKey;
    // Every secret the vault holds now (passwords, keys, passphrases), so
    // none of them reaches the model. Empty while the vault is locked.
    std::function<std::vector<std::string>()> knownSecrets;
};

class AIService {
public:
    AIService(settings::SettingsService& settings, OAuthManager& oauth, ClaudeClient& client,
        ConversationManager& conversations, AIServiceHooks hooks);
    ~AIService();

    // The tools act through this router; set once at start.
    void SetRouter(std::shared_ptr<const ToolRouter> router);

    Status StartLogin();
    // Signed in with the provider, or an API key is stored.
    bool IsAuthenticated();
    // Forgets the provider's tokens and the API key.
    Status Logout();
    // Keeps an API key in the vault; used when there is no sign-in.
    Status SetAPIKey(std::string key);
    bool HasAPIKey();
    // What is taken out of everything before it reaches the model, as the
    // user reads it.
    std::vector<std::string> RedactionPatterns();

    Result<std::string> NewConversation();
    Result<std::vector<ConversationSummary>> ListConversations();
    Status DeleteConversation(std::string id);
    Result<std::vector<Message>> GetMessages(std::string id);
    Result<std::vector<AuditEntry>> GetAudit(std::string id);

    // Stores the user's message and runs the agent loop; blocks for the
    // whole exchange. One exchange per conversation at a time.
    Result<ChatResponse> SendMessage(std::string conversationID, std::string text);
    // The same, telling the model which session the user points it at (its
    // active tab); "" for none. The hint is kept with the user's turn as a
    // text block that begins with "[context] ".
    Result<ChatResponse> SendMessageTo(std::string conversationID, std::string text, std::string sessionID);
    // Stops the conversation's running exchange: the stream ends, a waiting
    // approval and every queued call are refused, and the history stays valid
    // (each tool use gets a result). Nothing running is no failure.
    Status Cancel(std::string conversationID);
    // The user's answer to a "copilot:event" of kind "approval".
    Status AnswerApproval(std::string approvalID, ApprovalAnswer answer);

    std::string GetModel();
    void SetModel(std::string model);

    // The terminal buffers the tool "terminal_read" reads.
    std::shared_ptr<TerminalBuffer> GetBuffer(const std::string& sessionID) EXCLUDES(mu_);
    void RemoveBuffer(const std::string& sessionID) EXCLUDES(mu_);
    // A block of a session's output, in order (its reader thread).
    void FeedOutput(const std::string& sessionID, std::string_view bytes) EXCLUDES(mu_);
    // The session ended: its buffer and standing approvals go.
    void SessionEnded(const std::string& sessionID);

    // The system prompt sent with every request.
    static const std::string& SystemPrompt();

private:
    struct Exchange;
    struct Feed;
    struct Decision;

    Result<ChatResponse> messageLoop(const std::string& conversationID, Exchange& ex);
    // Runs (or refuses) one tool call; returns its result block and record.
    std::pair<ContentBlock, ToolCallResult> runTool(const std::string& conversationID, Exchange& ex,
        const ContentBlock& use);
    Decision decide(const std::string& conversationID, Exchange& ex, const ContentBlock& use,
        const std::optional<ToolTarget>& target);
    std::optional<ToolTarget> targetOf(const ContentBlock& use) const;
    // Records one call in the conversation's audit (its input redacted).
    void audit(const std::string& conversationID, const ContentBlock& use, std::string sessionID,
        const std::string& input, std::string decision, std::string resultSummary, bool isError);
    void event(const std::string& conversationID, const char* kind, nlohmann::json fields) const;
    std::string untrustedText(const std::string& text) const;

    settings::SettingsService& settings_;
    OAuthManager& oauth_;
    ClaudeClient& client_;
    ConversationManager& conversations_;
    AIServiceHooks hooks_;
    std::shared_ptr<const ToolRouter> router_;
    ApprovalBroker approvals_;
    Redactor redactor_;

    Mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Exchange>> running_ GUARDED_BY(mu_);
    std::unordered_map<std::string, std::shared_ptr<Feed>> feeds_ GUARDED_BY(mu_);
};

} // namespace tarnel::ai

#pragma once
// The user stays in charge: a tool call that changes something waits here
// until the user answers it in the window. Only the page's answer (a bound
// call naming the approval's random id) lets a call run; nothing the model
// or a tool's output says can.

#include "base/error.h"
#include "base/mutex.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarnel::ai {

// How the user decided: "once", "session" (this tool on this session for as
// long as it lives), "edit" (run with the input the user changed) or "deny".
struct ApprovalAnswer {
    std::string Decision;
    std::string Input;  // "edit": the changed input, a JSON object
    std::string Reason; // "deny": why, passed on to the model
};

// From the page: {"decision", "input" (an object, or its JSON text), "reason"}.
void from_json(const nlohmann::json& j, ApprovalAnswer& a);

// A setting per class of tool: ask first, always allow, or never allow.
enum class Policy { Ask, Always, Never };
Policy policyFrom(const std::string& setting, Policy fallback);

class ApprovalBroker {
public:
    // A new approval that Wait can wait for; its id is what the page answers.
    std::string Open(const std::string& conversationID);
    // Blocks until Answer or until cancel is set (then "cancelled by the
    // user"). The approval is gone afterwards either way.
    Result<ApprovalAnswer> Wait(const std::string& approvalID, const std::atomic<bool>& cancel) EXCLUDES(mu_);
    // The page's answer. Unknown or already answered ids fail.
    Status Answer(const std::string& approvalID, ApprovalAnswer answer) EXCLUDES(mu_);
    // Wakes every waiter of the conversation so it sees its cancel flag.
    void WakeConversation(const std::string& conversationID) EXCLUDES(mu_);

    // "Approve this tool for this session".
    bool AllowedForSession(const std::string& sessionID, const std::string& tool) const EXCLUDES(mu_);
    void AllowForSession(const std::string& sessionID, const std::string& tool) EXCLUDES(mu_);
    // The session ended: its standing approvals go with it.
    void ForgetSession(const std::string& sessionID) EXCLUDES(mu_);

private:
    struct Pending {
        std::string conversationID;
        std::optional<ApprovalAnswer> answer;
    };
    mutable Mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Pending> pending_ GUARDED_BY(mu_);
    std::set<std::pair<std::string, std::string>> standing_ GUARDED_BY(mu_);
};

} // namespace tarnel::ai

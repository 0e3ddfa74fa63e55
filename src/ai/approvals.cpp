/*
 * Holds a tool call until the user decides on it, and remembers which tools a session need not ask
 * about again. Open stores an entry under a fresh id, Wait sleeps on that entry while Answer fills
 * it from another thread, and Wait removes it on the way out. One mutex guards both tables and one
 * condition variable serves all waiters, so after a wake-up each one looks its own entry up again.
 */
#include "ai/approvals.h"

#include "base/uuid.h"

#include <nlohmann/json.hpp>

namespace tarnel::ai {

void from_json(const nlohmann::json& j, ApprovalAnswer& a)
{
    a.Decision = j.at("decision").get<std::string>();
    a.Input.clear();
    // An object is turned back into JSON text, a string is taken as it stands; missing or null
    // leaves Input empty.
    if (auto it = j.find("input"); it != j.end() && !it->is_null())
        a.Input = it->is_string() ? it->get<std::string>() : it->dump();
    a.Reason = j.value("reason", "");
}

Policy policyFrom(const std::string& setting, Policy fallback)
{
    if (setting == "ask") return Policy::Ask;
    if (setting == "always") return Policy::Always;
    if (setting == "never") return Policy::Never;
    return fallback;
}

std::string ApprovalBroker::Open(const std::string& conversationID)
{
    auto id = newUUID();
    MutexLock lock(mu_);
    pending_[id] = Pending{conversationID, std::nullopt};
    return id;
}

Result<ApprovalAnswer> ApprovalBroker::Wait(const std::string& approvalID, const std::atomic<bool>& cancel)
{
    MutexLock lock(mu_);
    while (true) {
        auto it = pending_.find(approvalID);
        if (it == pending_.end()) return Error("approval " + approvalID + " not found");
        // Checked before the cancel flag, so an answer that is already in wins over a cancel.
        if (it->second.answer) {
            auto answer = std::move(*it->second.answer);
            pending_.erase(it);
            return answer;
        }
        if (cancel.load()) {
            pending_.erase(it);
            return Error("cancelled by the user");
        }
        cv_.wait(lock.native());
    }
}

Status ApprovalBroker::Answer(const std::string& approvalID, ApprovalAnswer answer)
{
    // "session" is only passed on to the waiter here; the standing approval is recorded by
    // AllowForSession.
    if (answer.Decision != "once" && answer.Decision != "session" && answer.Decision != "edit" &&
        answer.Decision != "deny")
        return Error("unknown decision: " + answer.Decision);
    {
        MutexLock lock(mu_);
        auto it = pending_.find(approvalID);
        if (it == pending_.end() || it->second.answer)
            return Error("approval " + approvalID + " not found");
        it->second.answer = std::move(answer);
    }
    cv_.notify_all();
    return ok();
}

void ApprovalBroker::WakeConversation(const std::string& conversationID)
{
    {
        // Taken although nothing is changed: a waiter holds mu_ from its flag check until it
        // sleeps, so the notify cannot fall in between and be lost.
        MutexLock lock(mu_);
        (void)conversationID; // every waiter re-checks its own flag
    }
    cv_.notify_all();
}

bool ApprovalBroker::AllowedForSession(const std::string& sessionID, const std::string& tool) const
{
    MutexLock lock(mu_);
    return standing_.count({sessionID, tool}) > 0;
}

void ApprovalBroker::AllowForSession(const std::string& sessionID, const std::string& tool)
{
    MutexLock lock(mu_);
    standing_.insert({sessionID, tool});
}

void ApprovalBroker::ForgetSession(const std::string& sessionID)
{
    MutexLock lock(mu_);
    for (auto it = standing_.begin(); it != standing_.end();)
        it = it->first == sessionID ? standing_.erase(it) : std::next(it);
}

} // namespace tarnel::ai

/*
 * Lets one thread block on a question while another delivers the answer. Ask enters a Waiting from
 * its own stack in waiting_ under a new ID, sends the question as JSON and sleeps on cv_; Answer
 * finds the entry by ID, fills it and wakes the sleepers. The mutex mu_ guards the map, its
 * entries and closing_, which stays set once CancelAll has run.
 */
#include "app/questions.h"

#include "base/log.h"
#include "base/secret.h"
#include "base/uuid.h"

#include <nlohmann/json.hpp>

namespace tarnel::app {

QuestionAnswer::~QuestionAnswer()
{
    for (auto& v : values) secureWipe(v);
}

std::string Questions::toJSON(const std::string& id, const Question& q)
{
    nlohmann::json details = nlohmann::json::array();
    for (const auto& [label, value] : q.details) details.push_back({{"label", label}, {"value", value}});
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& f : q.fields) fields.push_back({{"label", f.label}, {"secret", f.secret}});
    // Server text may not be valid UTF-8; the replace handler substitutes bad bytes where dump
    // would otherwise throw.
    return nlohmann::json{{"id", id}, {"title", q.title}, {"message", q.message}, {"details", details},
        {"fields", fields}, {"acceptLabel", q.acceptLabel}, {"cancelLabel", q.cancelLabel}, {"danger", q.danger}}
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Questions::~Questions()
{
    // Wakes the sleepers first, then waits until each has removed its entry, because they still
    // use mu_ and cv_ on the way out.
    CancelAll();
    MutexLock lock(mu_);
    while (!waiting_.empty()) cv_.wait(lock.native());
}

Result<QuestionAnswer> Questions::Ask(const Question& question, std::chrono::milliseconds limit)
{
    const std::string id = newUUID();
    Waiting waiting;
    {
        MutexLock lock(mu_);
        if (closing_) return Error("the program is closing");
        // Registered before sending, since the answer may arrive before send_ returns. The pointer
        // refers to this stack frame, so every way out below erases it.
        waiting_[id] = &waiting;
    }
    if (!send_ || !send_("question:ask", toJSON(id, question))) {
        MutexLock lock(mu_);
        waiting_.erase(id);
        return Error("there is no window to ask \"" + question.title + "\"");
    }
    bool answered, closing;
    {
        MutexLock lock(mu_);
        // The deadline is fixed once, so being woken by answers to other questions does not extend
        // the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!waiting.done && !closing_)
            if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
        answered = waiting.done;
        closing = closing_;
        waiting_.erase(id);
        cv_.notify_all(); // the destructor may wait for the last one to leave
    }
    if (closing && !answered) return Error("the program is closing");
    if (!answered) {
        send_("question:closed", id);
        log::info("question not answered", {{"title", question.title}});
        return Error("\"" + question.title + "\" was not answered in time");
    }
    return std::move(waiting.answer);
}

Status Questions::Answer(const std::string& id, bool accepted, std::vector<std::string> values)
{
    QuestionAnswer answer;
    answer.accepted = accepted;
    answer.values = std::move(values);
    MutexLock lock(mu_);
    auto it = waiting_.find(id);
    // Only the first answer counts; a late or repeated one is refused, and its values are wiped
    // when the local answer is destroyed.
    if (it == waiting_.end() || it->second->done) return Error("that question is no longer waiting for an answer");
    it->second->answer = std::move(answer);
    it->second->done = true;
    cv_.notify_all();
    return ok();
}

void Questions::CancelAll()
{
    MutexLock lock(mu_);
    closing_ = true;
    cv_.notify_all();
}

} // namespace tarnel::app

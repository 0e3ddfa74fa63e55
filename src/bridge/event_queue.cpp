/*
 * Holds events in order until the page is ready and hands them out as JSON batches. scheduled_
 * means a wake is outstanding: emit and setReady set it before calling wake_, and takeBatch clears
 * it only when it returns "". The window layer must therefore keep calling until it gets "", or
 * later events wake nobody.
 */
#include "bridge/event_queue.h"

#include <nlohmann/json.hpp>

namespace tarnel::bridge {
namespace {

// Appends s as a JSON string. Event values are Base64 or paths; anything that
// is not UTF-8 is replaced rather than dropped.
void appendJsonString(std::string& out, const std::string& s)
{
    // Base64 and plain paths need no escaping: copy them straight.
    bool plain = true;
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
            plain = false;
            break;
        }
    if (plain) {
        out.push_back('"');
        out += s;
        out.push_back('"');
        return;
    }
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void EventQueue::emit(std::string name, std::string value)
{
    bool wake = false;
    {
        MutexLock lock(mu_);
        bytes_ += name.size() + value.size();
        events_.emplace_back(std::move(name), std::move(value));
        if (ready_ && !scheduled_) {
            scheduled_ = true;
            wake = true;
        }
    }
    // Called after the lock is released, so a callback that enters the queue again does not block
    // on mu_.
    if (wake) wake_();
}

void EventQueue::setReady(bool ready)
{
    bool wake = false;
    {
        MutexLock lock(mu_);
        ready_ = ready;
        // Events that came in while the page was not ready woke nobody, so they are announced
        // here.
        if (ready_ && !events_.empty() && !scheduled_) {
            scheduled_ = true;
            wake = true;
        }
    }
    if (wake) wake_();
}

std::string EventQueue::takeBatch(std::size_t maxBytes)
{
    std::deque<std::pair<std::string, std::string>> batch;
    {
        MutexLock lock(mu_);
        if (!ready_ || events_.empty()) {
            // Cleared under the same lock as the test, so no emit can slip in between and go
            // unannounced.
            scheduled_ = false;
            return {};
        }
        std::size_t size = 0;
        // An empty batch takes the first event whatever its size, so a large one cannot get stuck.
        // With maxBytes 10, names of 3 bytes and values of 6, the second event waits because 9 + 6
        // exceeds 10.
        while (!events_.empty() && (batch.empty() || size + events_.front().second.size() <= maxBytes)) {
            size += events_.front().first.size() + events_.front().second.size();
            batch.push_back(std::move(events_.front()));
            events_.pop_front();
        }
        bytes_ -= size;
    }
    std::string out;
    out.reserve(64);
    out.push_back('[');
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        appendJsonString(out, batch[i].first);
        out.push_back(',');
        appendJsonString(out, batch[i].second);
        out.push_back(']');
    }
    out.push_back(']');
    return out;
}

std::size_t EventQueue::pendingBytes() const
{
    MutexLock lock(mu_);
    return bytes_;
}

} // namespace tarnel::bridge

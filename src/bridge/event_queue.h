#pragma once
// Events for the page ("ssh:data:<id>", "ssh:cwd:<id>"), queued from any
// thread and handed to the window layer in batches, in order. Nothing is
// handed over until the page says it is ready for events.

#include "base/mutex.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace tarnel::bridge {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Any thread. One value per event, as text.
    virtual void emit(std::string name, std::string value) = 0;
};

class EventQueue : public EventSink {
public:
    // wake is called (from the emitting thread) when a batch becomes ready and
    // no flush is pending; the window layer answers by calling takeBatch on
    // its own thread until it returns "".
    explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

    void emit(std::string name, std::string value) override;

    // The page is (or is no longer) ready; events wait while it is not.
    void setReady(bool ready);

    // A JSON array of [name, value] pairs of at most about maxBytes (at least
    // one event), or "" when nothing is waiting. After "" the next emit wakes
    // the window layer again.
    std::string takeBatch(std::size_t maxBytes);

    std::size_t pendingBytes() const;

private:
    mutable Mutex mu_;
    std::deque<std::pair<std::string, std::string>> events_ GUARDED_BY(mu_);
    std::size_t bytes_ GUARDED_BY(mu_) = 0;
    bool ready_ GUARDED_BY(mu_) = false;
    bool scheduled_ GUARDED_BY(mu_) = false;
    std::function<void()> wake_;
};

} // namespace tarnel::bridge

#pragma once
// The events of one streamed reply on their way from the reader thread to the
// one consumer. Bounded, so a consumer that falls behind slows the reading
// down instead of letting a long reply pile up in memory.

#include "ai/message.h"
#include "base/mutex.h"

#include <condition_variable>
#include <cstddef>
#include <deque>

namespace tarnel::ai {

class StreamQueue {
public:
    static constexpr std::size_t capacity = 64;

    // Waits while the queue is full; false once it is closed (the event is dropped).
    bool push(StreamEvent event)
    {
        MutexLock lock(mu_);
        while (events_.size() >= capacity && !closed_) changed_.wait(lock.native());
        if (closed_) return false;
        events_.push_back(std::move(event));
        changed_.notify_all();
        return true;
    }

    // Waits for the next event; false when the queue is closed and empty.
    bool pop(StreamEvent& out)
    {
        MutexLock lock(mu_);
        while (events_.empty() && !closed_) changed_.wait(lock.native());
        if (events_.empty()) return false;
        out = std::move(events_.front());
        events_.pop_front();
        changed_.notify_all();
        return true;
    }

    // Ends the stream: waiting calls return, later pushes fail, what is
    // queued can still be popped.
    void close()
    {
        MutexLock lock(mu_);
        closed_ = true;
        changed_.notify_all();
    }

    bool closed() const
    {
        MutexLock lock(mu_);
        return closed_;
    }

private:
    mutable Mutex mu_;
    std::condition_variable changed_;
    std::deque<StreamEvent> events_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
};

} // namespace tarnel::ai

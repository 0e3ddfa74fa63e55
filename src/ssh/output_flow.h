#pragma once
// Output flow control of one session: the bytes handed to the page and not yet
// acknowledged by it. Above the high mark the session stops reading its
// channel, so the SSH window holds the server back instead of memory filling
// up in the event queue or the page; once acknowledgements bring the count
// below the low mark it reads again. Safe to use from any thread.

#include <atomic>
#include <cstddef>
#include "base/mutex.h"

namespace tarnel::ssh {

class OutputFlow {
public:
    static constexpr std::size_t kHighMark = 1024 * 1024;
    static constexpr std::size_t kLowMark = 256 * 1024;

    // Counts bytes about to go to the page (count before handing them on, so
    // an acknowledgement can never arrive first). True when this holds the session.
    bool sent(std::size_t bytes);
    // The page has shown that many bytes. True when this releases the session.
    // More than is outstanding counts as all of it: a reset may have crossed
    // acknowledgements that were already on their way.
    bool acknowledged(std::size_t bytes);
    // The page starts afresh (a view subscribed): nothing is outstanding any
    // more. True when this releases the session.
    bool reset();

    bool held() const { return held_.load(std::memory_order_acquire); }
    std::size_t outstanding() const;

private:
    bool releaseIfLow() REQUIRES(mu_);

    mutable Mutex mu_;
    std::size_t outstanding_ GUARDED_BY(mu_) = 0;
    std::atomic<bool> held_{false};
};

} // namespace tarnel::ssh

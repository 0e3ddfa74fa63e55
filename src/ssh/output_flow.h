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
    // The page acknowledges a write once xterm has parsed it, so one round
    // trip (acknowledgement, read, event, the page's next frame) takes tens
    // of milliseconds. The window covers it, and the low mark sits close under
    // the high one so the page still has output in hand when reading resumes
    // (a flood reached the page at about 12 MB/s, against 7 with 1 MiB and
    // 256 KiB). A larger window only adds to what still prints after Ctrl+C.
    static constexpr std::size_t kHighMark = 2 * 1024 * 1024;
    static constexpr std::size_t kLowMark = 1536 * 1024;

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

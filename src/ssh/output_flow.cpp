/*
 * Counts unacknowledged bytes under one mutex and flips the held flag at two marks; each call
 * returns true only when it flipped the flag, so the caller acts once per change.
 */
#include "ssh/output_flow.h"

namespace tarnel::ssh {

bool OutputFlow::sent(std::size_t bytes)
{
    MutexLock lock(mu_);
    outstanding_ += bytes;
    if (held_.load(std::memory_order_relaxed) || outstanding_ <= kHighMark) return false;
    held_.store(true, std::memory_order_release);
    return true;
}

bool OutputFlow::acknowledged(std::size_t bytes)
{
    MutexLock lock(mu_);
    outstanding_ -= bytes < outstanding_ ? bytes : outstanding_;
    return releaseIfLow();
}

bool OutputFlow::reset()
{
    MutexLock lock(mu_);
    outstanding_ = 0;
    return releaseIfLow();
}

bool OutputFlow::releaseIfLow()
{
    // Between the marks nothing changes: a session held above 2 MiB stays held at 1.6 MiB and is
    // released below 1.5 MiB.
    if (!held_.load(std::memory_order_relaxed) || outstanding_ >= kLowMark) return false;
    held_.store(false, std::memory_order_release);
    return true;
}

std::size_t OutputFlow::outstanding() const
{
    MutexLock lock(mu_);
    return outstanding_;
}

} // namespace tarnel::ssh

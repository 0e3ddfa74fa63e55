/*
 * Sets two glibc malloc thresholds for the process, once, however many threads call it.
 */
#include "base/allocator.h"

#include <malloc.h>

#include <mutex>

namespace tarnel {

void keepFreedMemoryForReuse()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
    });
}

} // namespace tarnel

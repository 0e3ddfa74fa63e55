#pragma once
// Process-wide tuning of the C library's allocator.

namespace tarnel {

// Keeps freed memory for reuse instead of handing it back to the system at
// once. A transfer allocates and frees several 64 KiB buffers per chunk
// inside libssh; with glibc's defaults each round grows and trims the heap
// again, and the page faults and TLB flushes of that cost about half the
// transfer's CPU time. Up to 16 MiB of free heap is kept, and blocks under
// 1 MiB come from the heap rather than from their own mappings. Safe to call
// more than once; only the first call changes anything.
void keepFreedMemoryForReuse();

} // namespace tarnel

#include "vault/locked_key.h"

#include "base/secret.h"

#include <sys/mman.h>
#include <unistd.h>

namespace tarnel::vault {

LockedKey::LockedKey()
{
    long page = sysconf(_SC_PAGESIZE);
    std::size_t len = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        // Still wiped at the end; only the page protections are lost.
        data_ = new std::uint8_t[size]();
        return;
    }
    data_ = static_cast<std::uint8_t*>(p);
    mapped_ = len;
    locked_ = mlock(p, len) == 0; // RLIMIT_MEMLOCK may refuse: the key still works
    (void)madvise(p, len, MADV_DONTDUMP);
}

LockedKey::~LockedKey()
{
    secureWipe(data_, size);
    if (mapped_ == 0) {
        delete[] data_;
        return;
    }
    if (locked_) (void)munlock(data_, mapped_);
    (void)munmap(data_, mapped_);
}

} // namespace tarnel::vault

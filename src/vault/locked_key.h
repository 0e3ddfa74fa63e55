#pragma once
// The 32-byte vault key in a page of its own: locked against swapping where the
// system allows (a failed mlock is tolerated), left out of core dumps, and
// wiped before the page is given back. While one exists the process is not
// dumpable (NoDump).

#include "vault/no_dump.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnel::vault {

class LockedKey {
public:
    static constexpr std::size_t size = 32;

    LockedKey(); // all zeros until filled through bytes()
    ~LockedKey();
    LockedKey(const LockedKey&) = delete;
    LockedKey& operator=(const LockedKey&) = delete;

    std::span<std::uint8_t, size> bytes() { return std::span<std::uint8_t, size>(data_, size); }
    std::span<const std::uint8_t, size> bytes() const { return std::span<const std::uint8_t, size>(data_, size); }
    // Whether the page is locked in memory (false where mlock was refused).
    bool locked() const { return locked_; }

private:
    NoDump noDump_; // first in, last out: the process stays undumpable until the wipe
    std::uint8_t* data_ = nullptr;
    std::size_t mapped_ = 0; // 0 when data_ came from the heap
    bool locked_ = false;
};

} // namespace tarnel::vault

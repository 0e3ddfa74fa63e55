#pragma once
// Polls until cond holds; the limit only stops a broken run from hanging.

#include <chrono>
#include <thread>

namespace tarnel::testing {

template <typename F>
bool eventually(F cond, std::chrono::seconds limit = std::chrono::seconds(30))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

} // namespace tarnel::testing

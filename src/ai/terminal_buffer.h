#pragma once
// The most recent complete lines of one session's output, for the copilot to
// read. Text after the last LF waits as the partial line and is never read.

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::ai {

class TerminalBuffer {
public:
    explicit TerminalBuffer(std::size_t max = 200);

    // Appends a chunk of output; a line is complete once its LF has arrived.
    void Write(std::string_view chunk);
    // The newest n complete lines, oldest first; empty when n <= 0.
    std::vector<std::string> ReadLast(int n) const;
    std::vector<std::string> ReadAll() const;
    // Forgets every line and the partial one.
    void Clear();
    std::size_t Len() const;

private:
    mutable std::shared_mutex mu_;
    std::deque<std::string> lines; // oldest first, without their LF
    std::size_t max;
    std::string partial;
};

} // namespace tarnel::ai

#pragma once
// Sizes of `seq 1 n` as a terminal shows it, so a test can have the server
// leave a mark once a given amount of output has gone out.

#include <cstddef>
#include <string>

namespace tarnel::testing {

// The first n for which `seq 1 n` prints at least bytes through a pty
// (every line ends in "\r\n").
inline int seqLinesFor(std::size_t bytes)
{
    std::size_t printed = 0;
    int n = 0;
    while (printed < bytes) printed += std::to_string(++n).size() + 2;
    return n;
}

// `seq 1 lines` that touches the file mark once `seq 1 markAt` has been printed.
inline std::string seqWithMark(int lines, int markAt, const std::string& mark)
{
    return "{ seq 1 " + std::to_string(markAt) + "; touch " + mark + "; seq " + std::to_string(markAt + 1) + " " +
           std::to_string(lines) + "; }";
}

} // namespace tarnel::testing

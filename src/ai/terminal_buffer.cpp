#include "ai/terminal_buffer.h"

#include <algorithm>
#include <mutex>

namespace tarnel::ai {

TerminalBuffer::TerminalBuffer(std::size_t max) : max(max) {}

void TerminalBuffer::Write(std::string_view chunk)
{
    std::unique_lock lock(mu_);
    std::string text = std::move(partial);
    partial.clear();
    text.append(chunk);
    std::size_t start = 0;
    for (std::size_t lf = text.find('\n'); lf != std::string::npos; lf = text.find('\n', start)) {
        lines.emplace_back(text, start, lf - start);
        start = lf + 1;
        if (lines.size() > max) lines.pop_front();
    }
    if (start < text.size()) partial.assign(text, start, std::string::npos);
}

std::vector<std::string> TerminalBuffer::ReadLast(int n) const
{
    std::shared_lock lock(mu_);
    if (n <= 0) return {};
    std::size_t count = std::min(static_cast<std::size_t>(n), lines.size());
    return {lines.end() - static_cast<std::ptrdiff_t>(count), lines.end()};
}

std::vector<std::string> TerminalBuffer::ReadAll() const
{
    std::shared_lock lock(mu_);
    return {lines.begin(), lines.end()};
}

void TerminalBuffer::Clear()
{
    std::unique_lock lock(mu_);
    lines.clear();
    partial.clear();
}

std::size_t TerminalBuffer::Len() const
{
    std::shared_lock lock(mu_);
    return lines.size();
}

} // namespace tarnel::ai

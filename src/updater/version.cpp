/*
 * Orders release versions by three numbers and decides whether a version text may go into a file
 * name. CompareVersions splits both texts with parts, and the first number that differs decides,
 * so 1.10.0 is higher than 1.9.9.
 */
#include "updater/version.h"

#include <array>
#include <cctype>
#include <charconv>

namespace tarnel::updater {

namespace {

// A plain decimal number, or 0.
long part(std::string_view text)
{
    if (text.empty()) return 0;
    for (char c : text)
        if (c < '0' || c > '9') return 0;
    long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A number too large for long sets ec and counts as 0, like text that is not a number.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return n;
}

std::array<long, 3> parts(std::string_view v)
{
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    std::array<long, 3> out{};
    for (int i = 0; i < 3 && !v.empty(); ++i) {
        // The third part keeps any further dots, which makes it unreadable.
        auto dot = i < 2 ? v.find('.') : std::string_view::npos;
        // With no dot left, substr takes all the remaining text: "1.2" fills two parts and the
        // third stays 0.
        out[i] = part(v.substr(0, dot));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

} // namespace

int CompareVersions(std::string_view a, std::string_view b)
{
    auto x = parts(a), y = parts(b);
    for (int i = 0; i < 3; ++i) {
        if (x[i] < y[i]) return -1;
        if (x[i] > y[i]) return 1;
    }
    return 0;
}

bool isSafeVersion(std::string_view version)
{
    if (version.empty() || version.size() > 64 || !std::isdigit(static_cast<unsigned char>(version.front())))
        return false;
    for (char c : version)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '~' && c != '-') return false;
    return true;
}

} // namespace tarnel::updater

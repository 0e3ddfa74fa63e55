/*
 * Finds one member in a raw query string. The text is split at '&' and '=' first and decoded
 * afterwards, so an encoded %26 or %3d stays part of its name or value.
 */
#include "bridge/binary_endpoint.h"

namespace tarnel::bridge {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            // Both digits are known to exist here: %2f gives 2 * 16 + 15 = 47, a slash. A cut-off
            // "%2" is copied as it stands.
            out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

std::optional<std::string> queryValue(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view member = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = member.find('=');
        if (percentDecode(member.substr(0, eq)) != name) continue;
        // The first match wins, and a name without '=' counts as present with an empty value.
        return eq == std::string_view::npos ? std::string() : percentDecode(member.substr(eq + 1));
    }
    return std::nullopt;
}

} // namespace tarnel::bridge

/*
 * Turns stored time text into RFC 3339 by editing two places in the string, and prints a clock
 * value in the stored form. The first checks the shape of the text by position and hands back
 * anything else unchanged; the second works in UTC.
 */
#include "base/time_text.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace tarnel {
namespace {

bool digitsAt(std::string_view s, std::size_t pos, std::size_t n)
{
    if (pos + n > s.size()) return false;
    for (std::size_t i = pos; i < pos + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

} // namespace

std::string sqliteTimeToRFC3339(std::string_view text)
{
    // 0123456789012345678
    // YYYY-MM-DD HH:MM:SS
    bool sqliteForm = text.size() >= 19 && digitsAt(text, 0, 4) && text[4] == '-' && digitsAt(text, 5, 2) &&
                      text[7] == '-' && digitsAt(text, 8, 2) && text[10] == ' ' && digitsAt(text, 11, 2) &&
                      text[13] == ':' && digitsAt(text, 14, 2) && text[16] == ':' && digitsAt(text, 17, 2);
    if (!sqliteForm) return std::string(text);
    std::string_view fraction = text.substr(19);
    // A fraction needs a point and at least one digit: ".5" passes, while a lone "." or a "Z"
    // after the seconds sends the text back untouched.
    if (!fraction.empty() && !(fraction[0] == '.' && fraction.size() > 1 && digitsAt(fraction, 1, fraction.size() - 1)))
        return std::string(text);
    std::string out(text);
    out[10] = 'T';
    out.push_back('Z');
    return out;
}

std::string sqliteTime(std::chrono::system_clock::time_point t)
{
    // Both steps round down, not towards zero, so the milliseconds stay within 0 to 999 before
    // 1970 too: -1 ms gives second -1 and remainder 999, printed as 23:59:59.999.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
    const std::time_t whole = std::chrono::system_clock::to_time_t(secs);
    std::tm utc{};
    if (!::gmtime_r(&whole, &utc)) return "1970-01-01 00:00:00.000";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>((ms - secs).count()));
    return buf;
}

} // namespace tarnel

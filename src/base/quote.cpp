/*
 * Walks the text once and builds the quoted form as it goes. ASCII bytes go through a switch;
 * bytes from 0x80 up go to a length check that decides whether a whole sequence is copied or one
 * byte is written as hex. The index moves on by the sequence length or by one.
 */
#include "base/quote.h"

#include <fmt/format.h>

namespace tarnel {
namespace {

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0.
std::size_t utf8Length(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    // The size test keeps the reads below inside s: a text that ends after 0xe2 0x82 wants three
    // bytes, has two, and gives 0.
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xe0 && c1 < 0xa0) return 0; // overlong
    if (c == 0xed && c1 >= 0xa0) return 0; // surrogates
    if (c == 0xf0 && c1 < 0x90) return 0; // overlong
    if (c == 0xf4 && c1 >= 0x90) return 0; // above U+10FFFF
    return n;
}

} // namespace

std::string quote(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        // Where char is signed, 0xc3 would be negative and miss the test for 0x80 without this
        // cast.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (std::size_t n = utf8Length(text, i)) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                out.append(fmt::format("\\x{:02x}", c));
                // One byte is used up, so what follows is examined afresh: 0xc3 before a "(" gives
                // \xc3(.
                ++i;
            }
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
            if (c < 0x20 || c == 0x7f) out.append(fmt::format("\\x{:02x}", c));
            else out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
    return out;
}

} // namespace tarnel

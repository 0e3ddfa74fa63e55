/*
 * Converts clipboard text in both directions, one code point at a time. Going out, UTF-8 is
 * decoded and checked, then written as 16-bit units; coming in, units are read up to a NUL and
 * written as UTF-8. Malformed input never fails a call: U+FFFD takes its place and decoding goes
 * on. No state is kept between calls.
 */
#include "rdp/clipboard_text.h"

namespace tarnel::rdp {
namespace {

// Low byte first, whatever the host's byte order. Bits above 16 are lost, so larger code points
// must be split into surrogates before they get here.
void putUnit(std::vector<std::uint8_t>& out, std::uint32_t u)
{
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
}

// Picks the shortest form by range: U+20AC falls below 0x10000 and becomes E2 82 AC. Surrogates
// are not checked here; the caller replaces lone ones first.
void putUTF8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::vector<std::uint8_t> toClipboardUnicode(std::string_view s)
{
    std::vector<std::uint8_t> out;
    // Two bytes per input byte plus the NUL; only line feeds need more, as each becomes two units,
    // and then the vector grows.
    out.reserve(s.size() * 2 + 2);
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) cp = b;
        else if ((b & 0xE0) == 0xC0) cp = b & 0x1F, len = 2;
        else if ((b & 0xF0) == 0xE0) cp = b & 0x0F, len = 3;
        else if ((b & 0xF8) == 0xF0) cp = b & 0x07, len = 4;
        else len = 0;
        // The length is checked before any continuation byte is read, so a sequence cut off at the
        // end of the text is invalid rather than read past.
        bool valid = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        // Smallest code point allowed for each length, which rejects overlong forms: C0 80 decodes
        // to 0, below 0x80.
        static const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && len > 1 && (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
        // Only one byte is skipped, so a good character right after a broken sequence survives: E2
        // 82 41 gives U+FFFD, U+FFFD, A.
        if (!valid) {
            cp = 0xFFFD;
            len = 1;
        }
        i += len;
        if (cp == '\n') putUnit(out, '\r');
        // U+1F600 leaves 0xF600, which splits into D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            putUnit(out, 0xD800 | (cp >> 10));
            putUnit(out, 0xDC00 | (cp & 0x3FF));
        } else {
            putUnit(out, cp);
        }
    }
    // Written for empty text too, which gives two zero bytes.
    putUnit(out, 0);
    return out;
}

std::string fromClipboardUnicode(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    // An odd byte at the end is ignored.
    const std::size_t n = size / 2;
    auto unit = [&](std::size_t k) { return static_cast<std::uint32_t>(data[2 * k] | (data[2 * k + 1] << 8)); };
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t u = unit(k);
        if (u == 0) break;
        // Only a CR directly before LF is dropped; a lone CR stays in the text.
        if (u == '\r' && k + 1 < n && unit(k + 1) == '\n') continue;
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) <= 0xDFFF) {
            putUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
            ++k;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            putUTF8(out, 0xFFFD);
        } else {
            putUTF8(out, u);
        }
    }
    return out;
}

} // namespace tarnel::rdp

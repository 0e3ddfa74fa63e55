/*
 * Converts bytes to and from base64 and hexadecimal text. Base64 runs through OpenSSL's block
 * functions in pieces, since they take an int length; hex is done by hand. Both decoders return
 * nothing on malformed text, never a partial result.
 */
#include "base/encoding.h"

#include <openssl/evp.h>

namespace tarnel {

std::string base64Encode(std::span<const std::uint8_t> bytes)
{
    // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // The NUL that EVP_EncodeBlock adds after the last piece lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; feed large inputs in pieces that are
    // a multiple of 3 bytes so the pieces join without padding in between.
    constexpr std::size_t piece = 3u << 20;
    std::size_t in = 0, written = 0;
    while (in < bytes.size()) {
        std::size_t n = std::min(piece, bytes.size() - in);
        written += static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(out.data() + written), bytes.data() + in, static_cast<int>(n)));
        in += n;
    }
    out.resize(written);
    return out;
}

std::optional<std::string> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock itself tolerates blanks around the text, so strictness has to come from this
    // check.
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad++;
    if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
    // Padding may only end the text. "ab=c" gets pad 1 from its second-last character, and the '='
    // still found in "ab=" rejects it.
    if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    // A multiple of 4, so no piece splits a group of four characters.
    constexpr std::size_t piece = 4u << 20;
    std::size_t in = 0, written = 0;
    while (in < text.size()) {
        std::size_t n = std::min(piece, text.size() - in);
        int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
            reinterpret_cast<const unsigned char*>(text.data() + in), static_cast<int>(n));
        if (got < 0) return std::nullopt;
        written += static_cast<std::size_t>(got);
        in += n;
    }
    // "TQ==" decodes to 3 bytes with pad 2, which leaves the single byte "M".
    out.resize(written - pad); // EVP_DecodeBlock counts padding as zero bytes
    return out;
}

std::string hexEncode(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: 0xaf becomes 'a' then 'f'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xf];
    }
    return out;
}

std::optional<std::string> hexDecode(std::string_view text)
{
    if (text.size() % 2 != 0) return std::nullopt;
    // Gives 0 to 15, or -1 for a character that is no hex digit.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out(text.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<char>((hi << 4) | lo);
    }
    return out;
}

} // namespace tarnel

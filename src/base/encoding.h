#pragma once
// Base64 (standard alphabet, padded) and lower-case hexadecimal.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnel {

std::string base64Encode(std::span<const std::uint8_t> bytes);
inline std::string base64Encode(std::string_view bytes)
{
    return base64Encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Strict: padded standard alphabet only. Returns nothing for malformed text.
std::optional<std::string> base64Decode(std::string_view text);

std::string hexEncode(std::span<const std::uint8_t> bytes);
inline std::string hexEncode(std::string_view bytes)
{
    return hexEncode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Accepts lower- and upper-case digits; nothing for odd length or other characters.
std::optional<std::string> hexDecode(std::string_view text);

} // namespace tarnel

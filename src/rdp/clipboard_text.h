#pragma once
// Clipboard text as the RDP clipboard carries it (CF_UNICODETEXT: UTF-16LE,
// CR LF line ends, NUL-terminated) and as the page has it (UTF-8, LF).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::rdp {

// UTF-8 to UTF-16LE with CR LF line ends and a closing NUL. Bytes that are not
// UTF-8 become U+FFFD.
std::vector<std::uint8_t> toClipboardUnicode(std::string_view utf8);
// UTF-16LE up to the first NUL to UTF-8 with LF line ends; lone surrogates
// become U+FFFD.
std::string fromClipboardUnicode(const std::uint8_t* data, std::size_t size);

} // namespace tarnel::rdp

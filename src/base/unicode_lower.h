#pragma once
// Unicode lower-casing of UTF-8 text, code point by code point (the simple
// case mapping of the C library's UTF-8 locale, e.g. "Ä" -> "ä", "Σ" -> "σ").
// Bytes that are not valid UTF-8 are kept as they are, so that any name can
// be compared.

#include <string>
#include <string_view>

namespace tarnel {

std::string toLowerUTF8(std::string_view text);

} // namespace tarnel

#pragma once
// A text in double quotes with the escapes of a quoted string literal, for
// messages that name a value ("importer \"x\" not registered").

#include <string>
#include <string_view>

namespace tarnel {

// Printable UTF-8 passes through; quotes, backslashes and control characters
// are escaped; bytes that are not UTF-8 become \xNN.
std::string quote(std::string_view text);

} // namespace tarnel

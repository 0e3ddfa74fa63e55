#pragma once
// The first "-----BEGIN <label>-----" ... "-----END <label>-----" block of a
// text.

#include <optional>
#include <string>
#include <string_view>

namespace tarnel::credentials {

struct PemBlock {
    std::string label;     // "OPENSSH PRIVATE KEY", "RSA PRIVATE KEY", ...
    std::string_view text; // the whole block, BEGIN and END lines included
    std::optional<std::string> der; // the decoded body; nothing when it is not Base64
};

std::optional<PemBlock> firstPemBlock(std::string_view text);

} // namespace tarnel::credentials

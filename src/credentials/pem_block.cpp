/*
 * Finds the first BEGIN line, looks for the END line with the same label and decodes the Base64
 * between them. The block's text is a view into the caller's text, which must therefore outlive
 * the PemBlock.
 */
#include "credentials/pem_block.h"

#include "base/encoding.h"

namespace tarnel::credentials {

std::optional<PemBlock> firstPemBlock(std::string_view text)
{
    constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
    auto start = text.find(begin);
    if (start == std::string_view::npos) return std::nullopt;
    auto labelStart = start + begin.size();
    auto labelEnd = text.find(dashes, labelStart);
    if (labelEnd == std::string_view::npos) return std::nullopt;
    std::string label(text.substr(labelStart, labelEnd - labelStart));
    // A line break inside the label means the dashes found belong to a later line, not to this
    // BEGIN line.
    if (label.find('\n') != std::string::npos) return std::nullopt;

    std::string endLine = "-----END " + label + "-----";
    auto bodyStart = labelEnd + dashes.size();
    auto end = text.find(endLine, bodyStart);
    if (end == std::string_view::npos) return std::nullopt;

    PemBlock block;
    block.label = std::move(label);
    block.text = text.substr(start, end + endLine.size() - start);

    // Header lines ("Proc-Type: ...", "DEK-Info: ...") hold a colon; the rest
    // is Base64 broken into lines.
    std::string b64;
    std::string_view body = text.substr(bodyStart, end - bodyStart);
    while (!body.empty()) {
        // The last line may lack a newline: substr then takes all that is left, and body becomes
        // empty, which ends the loop.
        auto nl = body.find('\n');
        std::string_view line = body.substr(0, nl);
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        if (line.find(':') != std::string_view::npos) continue;
        for (char c : line)
            if (c != ' ' && c != '\t' && c != '\r') b64 += c;
    }
    // A body that does not decode leaves der empty, but the block is still returned.
    block.der = base64Decode(b64);
    return block;
}

} // namespace tarnel::credentials

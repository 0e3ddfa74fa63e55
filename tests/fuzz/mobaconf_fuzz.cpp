// libFuzzer target for the .mobaconf parser (built by scripts/fuzz.sh).
// Beyond "no crash, no sanitizer report", it checks what every result must
// hold whatever the input, and that CRLF line ends read as LF ones.

#include "importer/mobaconf_importer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using tarnel::importer::parseMobaConf;
using tarnel::importer::rgbToHex;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

std::string dump(const tarnel::plugin::ImportResult& r)
{
    return nlohmann::json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = parseMobaConf(text);

    for (const auto& c : r.Connections) {
        check(c.Protocol == "ssh" || c.Protocol == "rdp");
        check(!c.Hostname.empty());
        check(c.Port >= 1 && c.Port <= 65535);
        check(c.Notes.empty());
        if (!c.GroupName.empty()) {
            bool known = false;
            for (const auto& g : r.Groups) known = known || g.Path == c.GroupName;
            check(known);
        }
    }
    // Each group once, after its parent.
    for (std::size_t i = 0; i < r.Groups.size(); ++i) {
        const auto& g = r.Groups[i];
        check(!g.Name.empty());
        bool parentBefore = g.ParentName.empty();
        for (std::size_t j = 0; j < i; ++j) {
            check(r.Groups[j].Path != g.Path);
            parentBefore = parentBefore || r.Groups[j].Path == g.ParentName;
        }
        check(parentBefore);
    }
    for (const auto& k : r.HostKeys) check(k.Port >= 1 && k.Port <= 65535 && k.Fingerprint.starts_with("SHA256:"));
    for (const auto& s : r.Report.Skipped) check(!s.Reason.empty());
    if (r.Theme) check(r.Theme->Name == "MobaXTerm Import" && !r.Theme->Foreground.empty() && !r.Theme->Background.empty());

    // "\r\n" only ever stands at a line end, where trailing "\r"s are cut anyway.
    std::string lf;
    lf.reserve(size);
    for (std::size_t i = 0; i < size; ++i)
        if (!(text[i] == '\r' && i + 1 < size && text[i + 1] == '\n')) lf.push_back(text[i]);
    check(dump(r) == dump(parseMobaConf(lf)));

    // rgbToHex either converts to "#" + hex or hands the value back.
    auto hex = rgbToHex(text);
    check(hex == text || (hex.size() > 1 && hex[0] == '#'));
    return 0;
}

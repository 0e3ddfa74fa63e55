#pragma once
// Reads a MobaXterm configuration export (".mobaconf") into the neutral
// import record: bookmark sections give groups and saved sessions,
// "SSH_Hostkeys" known host keys, "Colors" a terminal theme.

#include "plugin/interfaces.h"

#include <string>
#include <string_view>

namespace tarnel::importer {

class MobaConfImporter : public plugin::Importer {
public:
    std::string Name() const override { return "MobaXTerm"; }
    // MobaXterm.ini holds the same sections as an export.
    std::vector<std::string> FileExtensions() const override { return {".mobaconf", ".mxtsessions", ".ini"}; }
    // Never fails: whatever cannot be read is skipped line by line.
    Result<plugin::ImportResult> Parse(std::string_view data) const override;
};

// The parser behind Parse. Linear in the input; keeps no copy of the lines.
plugin::ImportResult parseMobaConf(std::string_view data);

// "255,128,0" -> "#ff8000". Anything but three decimal integers comes back
// unchanged; numbers above 255 give more digits, negative ones a minus sign.
std::string rgbToHex(std::string_view value);

} // namespace tarnel::importer

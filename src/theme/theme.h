#pragma once
// A terminal colour theme: one row of the themes table.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace tarnel::theme {

// Colours are "#rrggbb" in lower case.
struct Theme {
    std::int64_t ID = 0;
    std::string Name;
    std::string Foreground, Background, Cursor;
    std::string Black, Red, Green, Yellow, Blue, Magenta, Cyan, White;
    std::string BrightBlack, BrightRed, BrightGreen, BrightYellow, BrightBlue, BrightMagenta, BrightCyan, BrightWhite;
    std::string SelectionBg, SelectionFg; // "" when none
    bool IsBuiltin = false;
};

// Lower camel case members; "selectionBg" and "selectionFg" only when not empty.
void to_json(nlohmann::json& j, const Theme& t);

} // namespace tarnel::theme

/*
 * Turns a Theme into a JSON object, through the to_json overload that nlohmann::json finds by
 * argument-dependent lookup.
 */
#include "theme/theme.h"

#include <nlohmann/json.hpp>

namespace tarnel::theme {

void to_json(nlohmann::json& j, const Theme& t)
{
    j = nlohmann::json{
        {"id", t.ID},
        {"name", t.Name},
        {"foreground", t.Foreground},
        {"background", t.Background},
        {"cursor", t.Cursor},
        {"black", t.Black},
        {"red", t.Red},
        {"green", t.Green},
        {"yellow", t.Yellow},
        {"blue", t.Blue},
        {"magenta", t.Magenta},
        {"cyan", t.Cyan},
        {"white", t.White},
        {"brightBlack", t.BrightBlack},
        {"brightRed", t.BrightRed},
        {"brightGreen", t.BrightGreen},
        {"brightYellow", t.BrightYellow},
        {"brightBlue", t.BrightBlue},
        {"brightMagenta", t.BrightMagenta},
        {"brightCyan", t.BrightCyan},
        {"brightWhite", t.BrightWhite},
        {"isBuiltin", t.IsBuiltin},
    };
    // Left out rather than sent as "", so a theme without selection colours gives 22 keys and one
    // with both gives 24; whoever reads the object must allow for the missing keys.
    if (!t.SelectionBg.empty()) j["selectionBg"] = t.SelectionBg;
    if (!t.SelectionFg.empty()) j["selectionFg"] = t.SelectionFg;
}

} // namespace tarnel::theme

#pragma once
// The seven palettes every installation starts with. The page's theme picker
// carries the same seven.

#include "theme/theme.h"

#include <array>

namespace tarnel::theme {

// In seeding order; ids are 0 (the database gives them), selection colours
// empty, all marked built-in.
const std::array<Theme, 7>& BuiltinThemes();

} // namespace tarnel::theme

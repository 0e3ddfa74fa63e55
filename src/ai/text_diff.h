#pragma once
// The change the copilot is about to make to a remote file, as a unified
// diff the user reads before approving it.

#include <string>
#include <string_view>

namespace tarnel::ai {

// A line-based unified diff of before and after ("--- a/path", "+++ b/path",
// hunks with context lines on each side); "" when the texts are the same.
// Past about 2000 changed lines the rest is summed up in a last line
// "… N more changed lines".
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view path, int context = 3);

} // namespace tarnel::ai

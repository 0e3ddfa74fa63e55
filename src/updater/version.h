#pragma once
// Release version texts as the feed publishes them ("v1.2.3", "1.3.0-rc1").

#include <string>
#include <string_view>

namespace tarnel::updater {

// -1, 0 or 1 as a is lower than, equal to or higher than b. One leading "v"
// is dropped; major, minor and patch are read as decimal numbers, and a part
// that is missing or not a plain number counts as 0 (so "1.2.3-beta" reads
// as 1.2.0 and "1.2.3.4" as 1.2.0).
int CompareVersions(std::string_view a, std::string_view b);

// True when the text can name a file: Debian's version characters only
// (letters, digits, ".", "+", "~", "-"), starting with a digit.
bool isSafeVersion(std::string_view version);

} // namespace tarnel::updater

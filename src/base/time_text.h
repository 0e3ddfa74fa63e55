#pragma once
// Timestamps as the database keeps them ("2025-03-01 08:15:00", UTC) and as
// records hand them on (RFC 3339 in UTC, "2025-03-01T08:15:00Z").

#include <chrono>
#include <string>
#include <string_view>

namespace tarnel {

// "YYYY-MM-DD HH:MM:SS[.fff]" becomes "YYYY-MM-DDTHH:MM:SS[.fff]Z". Text that
// is already RFC 3339 (a "T" and a zone) or of another form is returned as it
// is, so a row written by other code never makes a read fail.
std::string sqliteTimeToRFC3339(std::string_view text);

// t as "YYYY-MM-DD HH:MM:SS.fff" (UTC, to the millisecond), the form
// SQLite's strftime('%Y-%m-%d %H:%M:%f') gives.
std::string sqliteTime(std::chrono::system_clock::time_point t);

} // namespace tarnel

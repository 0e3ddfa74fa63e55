#pragma once
// Where the log and the database live. The two rules differ on purpose: the
// log ignores XDG_DATA_HOME, the database honours it.

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::app {

// APPDATA/Tarnel, else $HOME/.local/share/tarnel; nothing without a home.
std::optional<std::string> logDirectory();

// APPDATA/Tarnel; "." without a home; XDG_DATA_HOME/tarnel; else
// $HOME/.local/share/tarnel. Never fails.
std::string dataDirectory();

// The vault's salt and check value, the encrypted secrets and the log are
// the user's alone: creates dir (and missing parents) as 0700, narrows an
// existing dir to 0700 and the named files in it to 0600. Returns the paths
// whose modes were wider; a path that cannot be narrowed is left as it is.
std::vector<std::string> makePrivate(const std::string& dir, std::initializer_list<const char*> files);

// Logs, once, the paths makePrivate narrowed.
void logNarrowed(const std::vector<std::string>& paths);

// Opens <log directory>/tarnel.log for appending (0600, never truncated),
// makes it the output of the structured and the plain logger and returns it;
// nothing (and no logging) when that cannot be done.
std::FILE* setupFileLogging();

} // namespace tarnel::app

#pragma once
// Where the log and the database live. The two rules differ on purpose: the
// log ignores XDG_DATA_HOME, the database honours it.

#include <cstdio>
#include <optional>
#include <string>

namespace tarnel::app {

// APPDATA/Tarnel, else $HOME/.local/share/tarnel; nothing without a home.
std::optional<std::string> logDirectory();

// APPDATA/Tarnel; "." without a home; XDG_DATA_HOME/tarnel; else
// $HOME/.local/share/tarnel. Never fails.
std::string dataDirectory();

// Opens <log directory>/tarnel.log for appending (0644, never truncated),
// makes it the output of the structured and the plain logger and returns it;
// nothing (and no logging) when that cannot be done.
std::FILE* setupFileLogging();

} // namespace tarnel::app

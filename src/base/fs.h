#pragma once
// The few file-system calls the back end makes, each wrapped once so nothing
// above sees errno.

#include "base/error.h"

#include <optional>
#include <string>

namespace tarnel::fs {

// Creates dir and any missing parents with mode (existing ones are left as they are).
Status makeDirs(const std::string& dir, unsigned mode);

// Takes group and other access away from an existing path whose mode grants
// more than `mode` (0700 for a folder, 0600 for a file). true when it changed
// the mode, false when it was already narrow enough or does not exist.
Result<bool> restrictMode(const std::string& path, unsigned mode);

// The directory part of path ("." when there is none).
std::string dirName(const std::string& path);

// a + "/" + b, without doubling a separator.
std::string join(const std::string& a, const std::string& b);

// The user's home directory ($HOME); nothing when it is unset or empty.
std::optional<std::string> homeDir();

// The value of an environment variable, or "" when unset.
std::string env(const char* name);

} // namespace tarnel::fs

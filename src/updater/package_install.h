#pragma once
// Hands a verified Debian package to the system's package tool. The user
// consents through polkit (pkexec asks for their password); on a desktop
// without pkexec the package is opened with the desktop's software installer,
// which asks in its own way.

#include "base/error.h"

#include <functional>
#include <string>
#include <vector>

namespace tarnel::updater {

struct Command {
    std::vector<std::string> argv; // argv[0] is an absolute path
    // Wait for it to end and report its exit status; otherwise start it and
    // return at once.
    bool wait = false;
};

// Runs a command: the exit status when it waits, 0 once started otherwise.
// Tests put a recorder in its place.
using CommandRunner = std::function<Result<int>(const Command&)>;

// posix_spawn, with the standard streams on /dev/null.
Result<int> runCommand(const Command& command);

struct InstallTools {
    std::string pkexec = "/usr/bin/pkexec";
    std::string aptGet = "/usr/bin/apt-get";
    std::string opener = "/usr/bin/xdg-open";
};

// pkexec apt-get install when pkexec is there (waited for), else the
// desktop's opener (not waited for); nothing when neither exists.
Result<Command> installCommand(const std::string& packagePath, const InstallTools& tools);

// True when both paths name the same file (the running program is the one
// the package installed).
bool sameFile(const std::string& a, const std::string& b);

} // namespace tarnel::updater

#pragma once
// Follows the remote shell's working directory: cuts OSC 7 reports
// (ESC ] 7 ; file://host/path, ended by BEL or ESC \) out of the terminal
// stream and keeps the last path.

#include "base/mutex.h"
#include <string>
#include <string_view>

namespace tarnel::ssh {

class CWDTracker {
public:
    struct Processed {
        std::string output; // the block without its OSC 7 sequences
        std::string path;   // the last path found, "" when none
    };

    // A sequence whose terminator is not in the same block passes through
    // unchanged; nothing is carried over to the next block.
    Processed ProcessOutput(std::string_view block);
    std::string GetCWD() const;

private:
    mutable SharedMutex mu_;
    std::string currentPath_ GUARDED_BY(mu_);
};

// The path of a file:// URL, percent escapes decoded; "" for anything else,
// and for a path that is not absolute or holds a control character.
std::string extractPathFromOSC7(std::string_view payload);

// The snippet that makes bash, zsh or fish report its directory before each
// prompt; "" for another shell.
std::string ShellIntegrationCommand(std::string_view shell);

} // namespace tarnel::ssh

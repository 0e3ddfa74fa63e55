/*
 * Maps a caught failure to one of two string literals, so the sentence itself needs no allocation.
 */
#include "rdp/callback_guard.h"

namespace tarnel::rdp {

const char* callbackFailure(const std::string& what) noexcept
{
    if (what == outOfMemory) return "The session ended because the program ran out of memory.";
    return "The session ended after an internal error.";
}

} // namespace tarnel::rdp

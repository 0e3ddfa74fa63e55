/*
 * Logs a failure and returns its text, catching whatever logging or copying throws to stay
 * noexcept.
 */
#include "base/guarded.h"

#include "base/log.h"

namespace tarnel {

std::string reportFailure(std::string_view where, std::string_view what) noexcept
{
    try {
        log::error("unexpected failure", {{"where", where}, {"error", what}});
        return std::string(what);
    } catch (...) {
        return std::string();
    }
}

} // namespace tarnel

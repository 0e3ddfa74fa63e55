#include "rdp/callback_guard.h"

#include "base/log.h"

#include <new>

namespace tarnel::rdp {

std::string callbackFailure(const char* where, std::exception_ptr thrown) noexcept
{
    // Short fixed texts first: with memory gone, building a longer one may
    // fail as well.
    const char* sentence = "The session ended after an internal error.";
    std::string detail;
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
        sentence = "The session ended because the program ran out of memory.";
    } catch (const std::exception& e) {
        try {
            detail = e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    try {
        log::error("RDP callback failed", {{"where", where}, {"error", detail.empty() ? sentence : detail}});
        return sentence;
    } catch (...) {
        return {};
    }
}

} // namespace tarnel::rdp

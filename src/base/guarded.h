#pragma once
// Thread entries, callbacks from C libraries and the window's idle handlers
// run their work through runGuarded: an exception that left one of them would
// end the process, and every session in it, instead of the one piece of work.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel {

// What runGuarded reports for std::bad_alloc.
inline constexpr const char* outOfMemory = "out of memory";

// Logs that work under `where` failed with `what`; returns what (empty when
// even that could not be done, as when memory ran out).
std::string reportFailure(std::string_view where, std::string_view what) noexcept;

// Runs f. Nothing when it returned; the exception's text, logged, when it threw.
template <typename F>
std::optional<std::string> runGuarded(std::string_view where, F&& f) noexcept
{
    try {
        f();
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return reportFailure(where, outOfMemory);
    } catch (const std::exception& e) {
        return reportFailure(where, e.what());
    } catch (...) {
        return reportFailure(where, "unknown failure");
    }
}

} // namespace tarnel

#pragma once
// FreeRDP calls the program back from C. An exception must never cross into
// it (undefined behaviour, in practice the end of the whole process), and
// one session's fault must not end the others: a guarded callback turns
// anything thrown into its failure value, and hands a sentence the user can
// read to the session's fail handler, which ends that session only.

#include "base/guarded.h"

#include <string>
#include <type_traits>
#include <utility>

namespace tarnel::rdp {

// The sentence a person reads for what runGuarded reported.
const char* callbackFailure(const std::string& what) noexcept;

// Runs body(); if it throws, tells fail(sentence) and returns failed.
template <typename R, typename Fail, typename Body>
R guardCallback(const char* where, R failed, Fail&& fail, Body&& body) noexcept
{
    std::optional<std::string> thrown;
    if constexpr (std::is_void_v<R>) {
        thrown = runGuarded(where, std::forward<Body>(body));
    } else {
        R result = failed;
        thrown = runGuarded(where, [&] { result = std::forward<Body>(body)(); });
        if (!thrown) return result;
    }
    if (thrown) {
        // Nothing is left to tell when this throws too: the failure value
        // still ends the session.
        (void)runGuarded(where, [&] { std::forward<Fail>(fail)(callbackFailure(*thrown)); });
    }
    if constexpr (!std::is_void_v<R>) return failed;
}

} // namespace tarnel::rdp

#pragma once
// FreeRDP calls the program back from C. An exception must never cross into
// it (undefined behaviour, in practice the end of the whole process), and
// one session's fault must not end the others: a guarded callback turns
// anything thrown into its failure value, and hands a sentence the user can
// read to the session's fail handler, which ends that session only.

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnel::rdp {

// The sentence for what a callback threw; logs it too. Never throws.
std::string callbackFailure(const char* where, std::exception_ptr thrown) noexcept;

// Runs body(); if it throws, tells fail(sentence) and returns failed.
template <typename R, typename Fail, typename Body>
R guardCallback(const char* where, R failed, Fail&& fail, Body&& body) noexcept
{
    try {
        if constexpr (std::is_void_v<R>) std::forward<Body>(body)();
        else return std::forward<Body>(body)();
    } catch (...) {
        std::string why = callbackFailure(where, std::current_exception());
        try {
            std::forward<Fail>(fail)(why);
        } catch (...) {
            // Nothing is left to tell: the failure value still ends the session.
        }
    }
    if constexpr (!std::is_void_v<R>) return failed;
}

} // namespace tarnel::rdp

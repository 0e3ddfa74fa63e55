#pragma once
// One error and result type for the whole back end. Nothing that can fail
// throws across a service boundary: it returns Result<T>, and each layer that
// passes a failure on puts a short phrase in front ("open database: <inner>").

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarnel {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // The whole text, outer phrases included: what the page receives.
    const std::string& message() const { return message_; }
    // The error this one wraps, or null.
    const std::shared_ptr<const Error>& cause() const { return cause_; }

    // "phrase: inner", keeping the inner error as the cause.
    friend Error wrap(std::string_view phrase, Error inner);

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

inline Error wrap(std::string_view phrase, Error inner)
{
    Error outer(std::string(phrase) + ": " + inner.message_);
    outer.cause_ = std::make_shared<const Error>(std::move(inner));
    return outer;
}

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}
    Result(const Result& o) : error_(o.error_ ? std::make_unique<Error>(*o.error_) : nullptr) {}
    Result(Result&&) noexcept = default;
    Result& operator=(Result o) noexcept { error_ = std::move(o.error_); return *this; }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return *error_; }
    Error&& error() && { return std::move(*error_); }

private:
    std::unique_ptr<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

} // namespace tarnel

// Passes a failure up unchanged, or yields the value (GNU statement expression,
// supported by g++ and clang).
#define TRY(expr)                                                   \
    ({                                                              \
        auto&& try_result_ = (expr);                                \
        if (!try_result_.ok()) return std::move(try_result_).error(); \
        std::move(try_result_).value();                             \
    })

// Same, but for Status (no value).
#define TRY_STATUS(expr)                                            \
    do {                                                            \
        auto&& try_status_ = (expr);                                \
        if (!try_status_.ok()) return std::move(try_status_).error(); \
    } while (0)

// Passes a failure up with a phrase in front.
#define TRY_WRAP(expr, phrase)                                      \
    ({                                                              \
        auto&& try_result_ = (expr);                                \
        if (!try_result_.ok())                                      \
            return ::tarnel::wrap((phrase), std::move(try_result_).error()); \
        std::move(try_result_).value();                             \
    })

#define TRY_STATUS_WRAP(expr, phrase)                               \
    do {                                                            \
        auto&& try_status_ = (expr);                                \
        if (!try_status_.ok())                                      \
            return ::tarnel::wrap((phrase), std::move(try_status_).error()); \
    } while (0)

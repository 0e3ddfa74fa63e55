#pragma once
// Turns JSON arguments into typed C++ parameters and results back into the
// reply text. A wrong JSON type raises ArgumentError, which the registry turns
// into a "TypeError" reply.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnel::bridge {

using json = nlohmann::json;

struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The JSON type name as the page would call it.
const char* jsonTypeName(const json& v);

// Dumps without failing on bytes that are not UTF-8 (they become U+FFFD).
std::string dumpJson(const json& v);

// Overwrites every text inside v (keys aside) with zeros, whole buffers
// included. What the page sends may be a password or a key; the bridge leaves
// no copy of it behind.
void wipeStrings(json& v);

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
T fromJson(const json& v)
{
    if constexpr (std::is_same_v<T, json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) throw ArgumentError(std::string("expected string, got ") + jsonTypeName(v));
        return v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) throw ArgumentError(std::string("expected boolean, got ") + jsonTypeName(v));
        return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number()) throw ArgumentError(std::string("expected integer, got ") + jsonTypeName(v));
        if (v.is_number_float()) {
            double d = v.get<double>();
            // The type's maximum rounds up to 2^digits as a double, which is
            // out of range: compare with that power of two instead.
            if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
                d >= std::ldexp(1.0, std::numeric_limits<T>::digits))
                throw ArgumentError("expected integer, got " + v.dump());
            return static_cast<T>(d);
        }
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw ArgumentError("integer out of range");
            return static_cast<T>(u);
        }
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) throw ArgumentError("integer out of range");
        }
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
            throw ArgumentError("integer out of range");
        return static_cast<T>(i);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) throw ArgumentError(std::string("expected number, got ") + jsonTypeName(v));
        return v.get<T>();
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) return std::nullopt;
        return fromJson<typename T::value_type>(v);
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) throw ArgumentError(std::string("expected array, got ") + jsonTypeName(v));
        T out;
        for (const auto& e : v) out.push_back(fromJson<typename T::value_type>(e));
        return out;
    } else {
        // Records: their own from_json decides; any failure is a type error.
        try {
            return v.get<T>();
        } catch (const json::exception& e) {
            throw ArgumentError(e.what());
        }
    }
}

template <typename T>
json toJson(const T& v)
{
    if constexpr (is_optional<T>::value) {
        return v ? toJson(*v) : json(nullptr);
    } else if constexpr (is_vector<T>::value && !std::is_same_v<T, std::vector<std::uint8_t>>) {
        json arr = json::array();
        for (const auto& e : v) arr.push_back(toJson(e));
        return arr;
    } else {
        return json(v);
    }
}

// {"message": .., "cause": .., "kind": ..} in that order.
std::string errorReply(const Error& err, std::string_view kind);

} // namespace tarnel::bridge

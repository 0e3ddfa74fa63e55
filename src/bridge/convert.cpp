/*
 * Names JSON types for error texts, writes values and errors as JSON even when they hold invalid
 * UTF-8, and wipes strings in place.
 */
#include "bridge/convert.h"

#include "base/secret.h"

namespace tarnel::bridge {

const char* jsonTypeName(const json& v)
{
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // The library stores numbers in three ways, but JSON knows a single number type.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "unknown";
    }
}

std::string dumpJson(const json& v)
{
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string errorReply(const Error& err, std::string_view kind)
{
    // ordered_json keeps the order of insertion; plain json would sort the keys and put cause
    // first.
    nlohmann::ordered_json o;
    o["message"] = err.message();
    // The cause is the wrapped error's own text, when there is one.
    o["cause"] = err.cause() ? nlohmann::ordered_json(err.cause()->message()) : nlohmann::ordered_json(nullptr);
    o["kind"] = kind;
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void wipeStrings(json& v)
{
    if (v.is_string()) {
        secureWipe(v.get_ref<std::string&>());
    } else if (v.is_structured()) {
        // Items are taken by reference, since wiping a copy would leave the original. For an
        // object the loop yields the values.
        for (auto& item : v) wipeStrings(item);
    }
}

} // namespace tarnel::bridge

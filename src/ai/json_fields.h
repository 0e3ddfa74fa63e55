#pragma once
// Members of a provider's JSON read leniently: a member that is missing or
// of another type reads as empty, so a surprising answer fails later with a
// sentence instead of an exception here.

#include <nlohmann/json.hpp>

#include <string>

namespace tarnel::ai {

inline std::string stringMember(const nlohmann::json& j, const char* key)
{
    if (!j.is_object()) return "";
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace tarnel::ai

/*
 * Converts connection and group records to JSON and reads the create and update inputs back from
 * it. The from_json functions take members through readPlain or readOptional, which both pass
 * present values to readValue for type and range checks. A bad value leaves as a nlohmann
 * exception, possibly with the input already partly filled.
 */
#include "connections/records.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <type_traits>

namespace tarnel::connections {
namespace {

using nlohmann::json;

json optionalJson(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// nlohmann converts any number to any integer type without a check (1e30
// into an int is undefined); ports and ids must be whole and in range.
template <typename T>
T readValue(const json& v)
{
    if constexpr (std::is_integral_v<T>) {
        auto outOfRange = [&] { return json::out_of_range::create(406, "integer out of range: " + v.dump(), &v); };
        if (v.is_number_integer()) {
            // is_number_integer is also true for unsigned values, so these are compared as uint64
            // first; read as int64, a value of 2^63 or more would turn negative and could pass the
            // range check.
            if (v.is_number_unsigned()) {
                auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw outOfRange();
                return static_cast<T>(u);
            }
            auto i = v.get<std::int64_t>();
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) throw outOfRange();
            return static_cast<T>(i);
        }
        if (v.is_number_float()) {
            double d = v.get<double>();
            // The upper bound is written as -min because that power of two is exact in a double,
            // while the int64 maximum rounds up to 2^63 and would let 2^63 itself through. So 22.0
            // reads as 22, while 22.5 and 1e30 throw.
            if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(std::numeric_limits<T>::min()) ||
                d >= -static_cast<double>(std::numeric_limits<T>::min()))
                throw outOfRange();
            return static_cast<T>(d);
        }
        // Strings and booleans end here too: a port sent as "22" is refused, not parsed.
        throw json::type_error::create(302, std::string("expected integer, got ") + v.type_name(), &v);
    } else {
        return v.get<T>();
    }
}

// Reads a member that may be missing or null into an optional.
template <typename T>
void readOptional(const json& j, const char* key, std::optional<T>& out)
{
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
        // Clears a value the caller's object already held, unlike readPlain.
        out.reset();
        return;
    }
    out = readValue<T>(*it);
}

// Reads a member that may be missing or null into a plain value (left as is).
template <typename T>
void readPlain(const json& j, const char* key, T& out)
{
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) out = readValue<T>(*it);
}

void requireObject(const json& j)
{
    if (!j.is_object()) throw json::type_error::create(302, std::string("expected object, got ") + j.type_name(), &j);
}

} // namespace

void to_json(json& j, const Connection& c)
{
    j = json{
        {"id", c.ID},
        {"name", c.Name},
        {"hostname", c.Hostname},
        {"port", c.Port},
        {"protocol", c.Protocol},
        {"groupId", optionalJson(c.GroupID)},
        {"credentialId", optionalJson(c.CredentialID)},
        {"color", c.Color},
        {"tags", c.Tags.empty() ? json::array() : json(c.Tags)},
        {"notes", c.Notes},
        {"options", c.Options},
        {"sortOrder", c.SortOrder},
        {"lastConnected", c.LastConnected ? json(*c.LastConnected) : json(nullptr)},
        {"createdAt", c.CreatedAt},
        {"updatedAt", c.UpdatedAt},
    };
}

void to_json(json& j, const Group& g)
{
    j = json{
        {"id", g.ID},
        {"name", g.Name},
        {"parentId", optionalJson(g.ParentID)},
        {"sortOrder", g.SortOrder},
        {"icon", g.Icon},
        {"createdAt", g.CreatedAt},
    };
    // Converting the vector calls this function again for each child, so nesting depth is
    // recursion depth. A group without children has no "children" key at all.
    if (!g.Children.empty()) j["children"] = g.Children;
}

void from_json(const json& j, CreateConnectionInput& in)
{
    // find on a JSON value that is not an object reports nothing found, so without this check an
    // array or a string would read as an input with no members set.
    requireObject(j);
    readPlain(j, "name", in.Name);
    readPlain(j, "hostname", in.Hostname);
    readPlain(j, "port", in.Port);
    readPlain(j, "protocol", in.Protocol);
    readOptional(j, "groupId", in.GroupID);
    readOptional(j, "credentialId", in.CredentialID);
    readPlain(j, "color", in.Color);
    readPlain(j, "tags", in.Tags);
    readPlain(j, "notes", in.Notes);
    readPlain(j, "options", in.Options);
}

void from_json(const json& j, UpdateConnectionInput& in)
{
    requireObject(j);
    readOptional(j, "name", in.Name);
    readOptional(j, "hostname", in.Hostname);
    readOptional(j, "port", in.Port);
    readOptional(j, "protocol", in.Protocol);
    readOptional(j, "groupId", in.GroupID);
    // readOptional makes null and missing look alike, but for the group they differ: null sets
    // ClearGroup and the update writes NULL, while a missing key leaves the group unchanged. The
    // flag is only ever set here, so the input should start out fresh.
    if (auto it = j.find("groupId"); it != j.end() && it->is_null()) in.ClearGroup = true;
    // Null and missing need no telling apart here, since the update writes the credential either
    // way.
    readOptional(j, "credentialId", in.CredentialID);
    readOptional(j, "color", in.Color);
    readOptional(j, "tags", in.Tags);
    readOptional(j, "notes", in.Notes);
    readOptional(j, "options", in.Options);
}

} // namespace tarnel::connections

// libFuzzer target for the bridge's request decoding and argument
// conversion: the text the page sends, taken apart as the dispatcher does,
// then its arguments converted for methods of every parameter type.
// Beyond "no crash, no sanitizer report" it checks that a decoded request
// encodes back to the same request, that a conversion either succeeds with
// the same value or fails with a type error, and that a reply is JSON.

#include "bridge/dispatcher.h"
#include "bridge/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using tarnel::bridge::Dispatcher;
using tarnel::bridge::json;
using tarnel::bridge::Registry;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// Methods that hand back the argument as it was converted.
const Registry& registry()
{
    static const Registry r = [] {
        Registry r;
        auto echo = [](auto v) { return v; };
        r.bindFunction<std::string, std::string>("s", echo);
        r.bindFunction<bool, bool>("b", echo);
        r.bindFunction<std::int32_t, std::int32_t>("i32", echo);
        r.bindFunction<std::uint16_t, std::uint16_t>("u16", echo);
        r.bindFunction<std::int64_t, std::int64_t>("i64", echo);
        r.bindFunction<std::uint64_t, std::uint64_t>("u64", echo);
        r.bindFunction<double, double>("d", echo);
        r.bindFunction<std::optional<std::int64_t>, std::optional<std::int64_t>>("oi", echo);
        r.bindFunction<std::vector<std::string>, std::vector<std::string>>("vs", echo);
        r.bindFunction<std::vector<std::int32_t>, std::vector<std::int32_t>>("vi", echo);
        r.bindFunction<json, json>("j", echo);
        r.bindFunction<std::string, std::string, std::int32_t, bool>("three",
            [](std::string s, std::int32_t i, bool b) { return s + std::to_string(i) + (b ? "t" : "f"); }, tarnel::bridge::Order::BySession);
        r.bindFunction<void>("none", [] {});
        return r;
    }();
    return r;
}

// Whether v is a whole number that T holds.
template <typename T>
bool fits(const json& v)
{
    if (!v.is_number()) return false;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0) return std::is_signed_v<T> && i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
        return static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    }
    double d = v.get<double>();
    // 2^digits is the first whole number past the type's range.
    return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
           d < std::ldexp(1.0, std::numeric_limits<T>::digits);
}

bool convertible(const std::string& name, const json& args)
{
    if (name == "none") return args.empty();
    if (name == "three") return args.size() == 3 && args[0].is_string() && fits<std::int32_t>(args[1]) && args[2].is_boolean();
    if (args.size() != 1) return false;
    const json& v = args[0];
    if (name == "s") return v.is_string();
    if (name == "b") return v.is_boolean();
    if (name == "i32") return fits<std::int32_t>(v);
    if (name == "u16") return fits<std::uint16_t>(v);
    if (name == "i64") return fits<std::int64_t>(v);
    if (name == "u64") return fits<std::uint64_t>(v);
    if (name == "d") return v.is_number();
    if (name == "oi") return v.is_null() || fits<std::int64_t>(v);
    if (name == "vs") return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    if (name == "vi") return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return fits<std::int32_t>(e); });
    return name == "j";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    json req = Dispatcher::parseRequest(text);
    if (req.is_discarded()) return 0;
    check(req.is_object() && req["name"].is_string());

    // What was decoded encodes back to the same request.
    const std::string encoded = tarnel::bridge::dumpJson(req);
    json again = json::parse(encoded, nullptr, false);
    check(!again.is_discarded() && again == req);
    check(tarnel::bridge::dumpJson(again) == encoded);

    const std::string name = req["name"].get<std::string>();
    const json args = req.contains("args") ? req["args"] : json::array();
    const Registry& r = registry();
    if (!r.has(name)) return 0;
    (void)r.orderKey(name, args);
    auto reply = r.invoke(name, args);
    json replied = json::parse(reply.text, nullptr, false);
    check(!replied.is_discarded());
    const bool expected = args.is_array() && convertible(name, args);
    check(reply.ok == expected);
    if (!reply.ok) {
        check(replied.is_object() && replied["kind"] == "TypeError" && replied["message"].is_string());
        return 0;
    }
    // A converted value is the value sent (numbers compare by value).
    if (name == "three") check(replied.get<std::string>().rfind(args[0].get<std::string>(), 0) == 0);
    else if (name == "none") check(replied == json::object());
    else if (name == "d") check(replied.get<double>() == args[0].get<double>());
    else check(replied == args[0]);
    return 0;
}

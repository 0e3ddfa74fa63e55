#pragma once
// The method registry: qualified names mapped to typed C++ operations. Each
// operation takes its arguments as a JSON array and produces a Reply: the JSON
// text of its result, or a failure text (a JSON error object for service and
// argument errors, plain text for the bridge's own failures).

#include "base/secret.h"
#include "bridge/convert.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tarnel::bridge {

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

struct Reply {
    bool ok = true;
    std::string text; // JSON on success; the failure text otherwise

    static Reply success(std::string json) { return {true, std::move(json)}; }
    static Reply failure(std::string text) { return {false, std::move(text)}; }
};

// Calls that carry one session's input must reach it in the order sent: they are
// keyed by their first argument (the session id). Control calls of a session
// (acknowledgements, resizes, disconnect) keep their own order in a lane of
// their own, so they never wait behind input that waits on the server.
enum class Order { Concurrent, BySession, BySessionControl };

class Registry {
public:
    // Binds a member function of a service object that outlives the registry.
    template <typename Svc, typename R, typename... A>
    void bind(std::string name, Svc* svc, R (Svc::*fn)(A...), Order order = Order::Concurrent)
    {
        add(std::move(name), sizeof...(A), order,
            [svc, fn](const json& args) { return invokeWith<R, std::decay_t<A>...>(args, [&](auto&&... a) -> R { return (svc->*fn)(std::forward<decltype(a)>(a)...); }); });
    }
    template <typename Svc, typename R, typename... A>
    void bind(std::string name, const Svc* svc, R (Svc::*fn)(A...) const, Order order = Order::Concurrent)
    {
        add(std::move(name), sizeof...(A), order,
            [svc, fn](const json& args) { return invokeWith<R, std::decay_t<A>...>(args, [&](auto&&... a) -> R { return (svc->*fn)(std::forward<decltype(a)>(a)...); }); });
    }
    // Binds a callable with an explicit signature: bindFunction<R, A...>(name, fn).
    template <typename R, typename... A, typename F>
    void bindFunction(std::string name, F fn, Order order = Order::Concurrent)
    {
        add(std::move(name), sizeof...(A), order,
            [fn = std::move(fn)](const json& args) { return invokeWith<R, std::decay_t<A>...>(args, fn); });
    }

    bool has(std::string_view name) const { return methods_.count(std::string(name)) != 0; }

    // Runs the named operation. Never throws.
    Reply invoke(std::string_view name, const json& args) const;

    // The key that orders this call behind earlier ones, if it is ordered.
    std::optional<std::string> orderKey(std::string_view name, const json& args) const;

private:
    struct Method {
        std::size_t arity;
        Order order;
        std::function<Reply(const json&)> call;
    };

    void add(std::string name, std::size_t arity, Order order, std::function<Reply(const json&)> call);

    template <typename R>
    static Reply toReply(R&& r)
    {
        using T = std::decay_t<R>;
        if constexpr (std::is_same_v<T, Status>) {
            if (!r.ok()) return Reply::failure(errorReply(r.error(), "RuntimeError"));
            return Reply::success("{}");
        } else if constexpr (is_result<T>::value) {
            if (!r.ok()) return Reply::failure(errorReply(r.error(), "RuntimeError"));
            return Reply::success(dumpJson(toJson(r.value())));
        } else {
            return Reply::success(dumpJson(toJson(r)));
        }
    }

    template <typename R, typename... A, typename F, std::size_t... I>
    static Reply callUnpacked(const json& args, F&& f, std::index_sequence<I...>)
    {
        // Convert every argument first, so a type error names its position.
        std::tuple<A...> converted{convertArg<A>(args, I)...};
        // A short text moved into the call keeps its bytes here.
        struct Wipe {
            std::tuple<A...>& t;
            ~Wipe() { (wipeArg(std::get<I>(t)), ...); }
        } wipe{converted};
        if constexpr (std::is_void_v<R>) {
            f(std::get<I>(std::move(converted))...);
            return Reply::success("{}");
        } else {
            return toReply(f(std::get<I>(std::move(converted))...));
        }
    }

    template <typename T>
    static void wipeArg(T& v)
    {
        if constexpr (std::is_same_v<T, std::string>) secureWipe(v);
        else if constexpr (std::is_same_v<T, std::vector<std::string>>)
            for (auto& s : v) secureWipe(s);
    }

    template <typename T>
    static T convertArg(const json& args, std::size_t i)
    {
        try {
            return fromJson<T>(args[i]);
        } catch (const ArgumentError& e) {
            throw ArgumentError("argument " + std::to_string(i + 1) + ": " + e.what());
        }
    }

    template <typename R, typename... A, typename F>
    static Reply invokeWith(const json& args, F&& f)
    {
        return callUnpacked<R, A...>(args, std::forward<F>(f), std::index_sequence_for<A...>{});
    }

    std::unordered_map<std::string, Method> methods_;
};

} // namespace tarnel::bridge

/*
 * Looks up a method by name, checks the argument list and turns the outcome of the call,
 * exceptions included, into a Reply. orderKey reads the same table but runs nothing: it gives the
 * lane a call belongs to, or nullopt when it has none.
 */
#include "bridge/registry.h"

namespace tarnel::bridge {

void Registry::add(std::string name, std::size_t arity, Order order, std::function<Reply(const json&)> call)
{
    // A second add under the same name replaces the first.
    methods_[std::move(name)] = Method{arity, order, std::move(call)};
}

Reply Registry::invoke(std::string_view name, const json& args) const
{
    auto it = methods_.find(std::string(name));
    if (it == methods_.end()) return Reply::failure("unknown method: " + std::string(name));
    const Method& m = it->second;
    if (!args.is_array())
        return Reply::failure(errorReply(Error(std::string(name) + ": arguments must be an array"), "TypeError"));
    // The stored call indexes args by position, so the count must match before it runs.
    if (args.size() != m.arity)
        return Reply::failure(errorReply(Error(std::string(name) + " expects " + std::to_string(m.arity) +
                                             " argument" + (m.arity == 1 ? "" : "s") + ", got " + std::to_string(args.size())),
            "TypeError"));
    // ArgumentError is itself a std::exception, so its handler has to come first for the reply to
    // say TypeError.
    try {
        return m.call(args);
    } catch (const ArgumentError& e) {
        return Reply::failure(errorReply(Error(std::string(name) + ": " + e.what()), "TypeError"));
    } catch (const std::exception& e) {
        return Reply::failure(errorReply(Error(e.what()), "RuntimeError"));
    } catch (...) {
        return Reply::failure(errorReply(Error("unexpected failure"), "RuntimeError"));
    }
}

std::optional<std::string> Registry::orderKey(std::string_view name, const json& args) const
{
    auto it = methods_.find(std::string(name));
    if (it == methods_.end() || it->second.order == Order::Concurrent) return std::nullopt;
    if (!args.is_array() || args.empty() || !args[0].is_string()) return std::nullopt;
    // Methods with the same text before the last dot share a lane per first argument: "ssh.write"
    // with "7" gives "ssh|7", or "control:ssh|7" for a control call.
    std::string key = std::string(name.substr(0, name.rfind('.'))) + "|" + args[0].get<std::string>();
    return it->second.order == Order::BySessionControl ? "control:" + key : key;
}

} // namespace tarnel::bridge

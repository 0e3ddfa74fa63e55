/*
 * Checks a request, moves out its name and arguments, and either answers at once on the caller's
 * thread or hands the pool a task that invokes the method, wipes the arguments and then replies.
 * The task uses this, so the dispatcher must exist until its tasks are done.
 */
#include "bridge/dispatcher.h"

#include <memory>

namespace tarnel::bridge {

json Dispatcher::parseRequest(const std::string& request)
{
    json req = json::parse(request, nullptr, false);
    if (req.is_discarded() || !req.is_object() || !req.contains("name") || !req["name"].is_string())
        return json(json::value_t::discarded);
    return req;
}

void Dispatcher::submit(const std::string& request, std::function<void(Reply)> done)
{
    submit(parseRequest(request), std::move(done));
}

void Dispatcher::submit(json req, std::function<void(Reply)> done)
{
    // Tested again because a caller may pass JSON that did not come through parseRequest.
    if (req.is_discarded() || !req.is_object() || !req.contains("name") || !req["name"].is_string()) {
        done(Reply::failure("malformed request"));
        return;
    }
    std::string name = req["name"].get<std::string>();
    // Missing args count as an empty list, which suits a method without parameters.
    json args = req.contains("args") ? std::move(req["args"]) : json::array();
    if (!registry_.has(name)) {
        wipeStrings(args);
        done(Reply::failure("unknown method: " + name));
        return;
    }
    // Has to come before the lambda, which moves name and args away.
    auto key = registry_.orderKey(name, args);
    auto task = [this, name = std::move(name), args = std::move(args), done = std::move(done)]() mutable {
        Reply reply = registry_.invoke(name, args);
        wipeStrings(args);
        done(std::move(reply));
    };
    if (key) pool_.runOrdered(*key, std::move(task));
    else pool_.run(std::move(task));
}

} // namespace tarnel::bridge

#pragma once
// Takes a request text from the page ({"id","name","args"}), runs it on a task
// of its own and hands back the reply. Malformed requests and unknown names
// are answered too: no call is left without a reply.

#include "bridge/registry.h"
#include "bridge/task_pool.h"

#include <functional>
#include <string>

namespace tarnel::bridge {

class Dispatcher {
public:
    explicit Dispatcher(const Registry& registry) : registry_(registry) {}

    // done runs exactly once, on a worker thread (or on the caller's thread for
    // requests that cannot be parsed or name no bound method).
    void submit(const std::string& request, std::function<void(Reply)> done);
    void submit(json request, std::function<void(Reply)> done);

    // The request as JSON, or discarded JSON when the text is not a request.
    static json parseRequest(const std::string& request);

private:
    const Registry& registry_;
    TaskPool pool_;
};

} // namespace tarnel::bridge

#pragma once
// A stand-in release feed on loopback: the Gitea endpoints the update
// service asks (latest release, version.json, the package) served by
// cpp-httplib, with ways to answer slowly or not at all.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::testing {

class FeedServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        std::string contentType = "application/json";
        // Sent in blocks of this size with a pause before each (0: at once).
        std::size_t block = 0;
        std::chrono::milliseconds pause{0};
        // Sends this many bytes, then nothing until release() (npos: no stall).
        std::size_t stallAfter = std::string::npos;
    };
    struct Seen {
        std::string path;
        std::string authorization;
    };

    FeedServer()
    {
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The socket listens once bound: requests made before the thread
        // runs wait in its backlog.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the server runs would be lost, and the destructor
        // would wait for ever (a test that never asks the feed ends that soon).
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FeedServer()
    {
        release();
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The same server under another host name.
    std::string otherHost() const { return "http://localhost:" + std::to_string(port_); }
    int port() const { return port_; }

    void set(const std::string& path, Route route)
    {
        std::lock_guard lock(mu_);
        routes_[path] = std::move(route);
    }
    void setJSON(const std::string& path, const std::string& json, int status = 200)
    {
        Route r;
        r.status = status;
        r.body = json;
        set(path, r);
    }

    std::vector<Seen> seen() const
    {
        std::lock_guard lock(mu_);
        return seen_;
    }
    bool requested(const std::string& path) const
    {
        for (const auto& s : seen())
            if (s.path == path) return true;
        return false;
    }
    std::string authorizationOf(const std::string& path) const
    {
        for (const auto& s : seen())
            if (s.path == path) return s.authorization;
        return "<not requested>";
    }

    // Lets stalled answers end.
    void release()
    {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void serve(const httplib::Request& req, httplib::Response& res)
    {
        Route route;
        {
            std::lock_guard lock(mu_);
            seen_.push_back({req.path, req.get_header_value("Authorization")});
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                res.set_content("{\"message\":\"not found\"}", "application/json");
                return;
            }
            route = it->second;
        }
        res.status = route.status;
        if (route.block == 0 && route.stallAfter == std::string::npos) {
            res.set_content(route.body, route.contentType);
            return;
        }
        auto body = std::make_shared<std::string>(route.body);
        res.set_content_provider(body->size(), route.contentType,
            [this, body, route](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset >= route.stallAfter) {
                    std::unique_lock lock(mu_);
                    cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
                    return false;
                }
                if (route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
                std::size_t n = route.block ? route.block : body->size() - offset;
                n = std::min({n, body->size() - offset, route.stallAfter - offset});
                return sink.write(body->data() + offset, n);
            });
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::map<std::string, Route> routes_;
    std::vector<Seen> seen_;
};

} // namespace tarnel::testing

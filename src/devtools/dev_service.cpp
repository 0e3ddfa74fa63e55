#include "devtools/dev_service.h"

#include "base/encoding.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::devtools {
namespace {

std::atomic<bridge::EventSink*> sink{nullptr};

std::mutex mu;
std::condition_variable changed;                          // on mu
std::map<std::string, std::vector<std::string>> appended; // guarded by mu
bool firstRunHeld = false;                                // guarded by mu
std::map<std::string, int> arrived;                       // guarded by mu

// How long a held or lonely call waits at most, so a test that fails cannot
// leave the program hanging.
constexpr auto kGiveUp = std::chrono::seconds(30);

} // namespace

void attachEvents(bridge::EventSink& s) { sink = &s; }

void bindDevServices(bridge::Registry& r, app::TarnelApp& facade)
{
    r.bindFunction<bool>("tarnel/internal/app.TarnelApp.IsFirstRun", [&facade] {
        {
            std::unique_lock lock(mu);
            changed.wait_for(lock, kGiveUp, [] { return !firstRunHeld; });
        }
        return facade.IsFirstRun();
    });

    const std::string p = "tarnel/internal/devtools.DevService.";
    // While held, IsFirstRun does not answer (the page stays on its loading screen).
    r.bindFunction<void, bool>(p + "HoldFirstRun", [](bool held) {
        {
            std::lock_guard lock(mu);
            firstRunHeld = held;
        }
        changed.notify_all();
    });
    r.bindFunction<bridge::json, bridge::json>(p + "Echo", [](bridge::json v) { return v; });
    r.bindFunction<Status, std::string>(p + "Fail", [](std::string message) -> Status { return wrap("dev failure", Error(message)); });
    // Each call waits until count calls of its key have arrived: true for all
    // of them when they ran side by side, false for one left alone.
    r.bindFunction<bool, std::string, int>(p + "Meet", [](std::string key, int count) {
        std::unique_lock lock(mu);
        ++arrived[key];
        changed.notify_all();
        return changed.wait_for(lock, kGiveUp, [&] { return arrived[key] >= count; });
    });
    // The output an SSH session has handed on and not had acknowledged (it
    // stops reading past OutputFlow's high mark); -1 for no such session.
    r.bindFunction<std::int64_t, std::string>(p + "Unacknowledged", [&facade](std::string sessionID) -> std::int64_t {
        auto session = facade.SSH().GetSession(sessionID);
        return session ? static_cast<std::int64_t>(session->unacknowledged()) : -1;
    });
    // Ordered like terminal input: the calls of one key run in the order sent.
    r.bindFunction<void, std::string, std::string>(p + "Append", [](std::string key, std::string value) {
        // A random pause, so calls taken out of order would show.
        std::this_thread::sleep_for(std::chrono::microseconds(std::hash<std::string>{}(value) % 500));
        std::lock_guard lock(mu);
        appended[key].push_back(std::move(value));
    }, bridge::Order::BySession);
    r.bindFunction<std::vector<std::string>, std::string>(p + "Appended", [](std::string key) {
        std::lock_guard lock(mu);
        return appended[key];
    });
    // Emits count blocks of size bytes as "ssh:data:<key>" events from another
    // thread; block i starts with its number in decimal, then a colon.
    r.bindFunction<void, std::string, int, int>(p + "EmitBlocks", [](std::string key, int count, int size) {
        std::thread([key, count, size] {
            bridge::EventSink* s = sink.load();
            if (!s) return;
            std::string block(static_cast<std::size_t>(size), 'x');
            for (int i = 0; i < count; ++i) {
                std::string head = std::to_string(i) + ":";
                block.replace(0, head.size(), head);
                s->emit("ssh:data:" + key, base64Encode(block));
            }
        }).detach();
    });
}

} // namespace tarnel::devtools

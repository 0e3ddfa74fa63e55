#include "devtools/dev_service.h"

#include "base/encoding.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::devtools {
namespace {

std::atomic<bridge::EventSink*> sink{nullptr};
std::atomic<int> firstRunDelayMs{0};

std::mutex mu;
std::map<std::string, std::vector<std::string>> appended; // guarded by mu

} // namespace

void attachEvents(bridge::EventSink& s) { sink = &s; }

void bindDevServices(bridge::Registry& r, app::TarnelApp& facade)
{
    r.bindFunction<bool>("tarnel/internal/app.TarnelApp.IsFirstRun", [&facade] {
        std::this_thread::sleep_for(std::chrono::milliseconds(firstRunDelayMs.load()));
        return facade.IsFirstRun();
    });

    const std::string p = "tarnel/internal/devtools.DevService.";
    r.bindFunction<void, int>(p + "SetFirstRunDelay", [](int ms) { firstRunDelayMs = ms; });
    r.bindFunction<bridge::json, bridge::json>(p + "Echo", [](bridge::json v) { return v; });
    r.bindFunction<Status, std::string>(p + "Fail", [](std::string message) -> Status { return wrap("dev failure", Error(message)); });
    r.bindFunction<std::string, int>(p + "Sleep", [](int ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return std::string("slept");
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

/*
 * Sends JSON requests through a dispatcher and checks both the replies and the order in which
 * handlers run. Handlers are bound in a registry first, then the dispatcher is built over it, and
 * replies come back through a callback given to submit. The ordering tests make handlers sleep or
 * block on a condition variable, so that a wrong order or a stalled queue shows in what they
 * record. State shared between handlers and test is guarded by a mutex, and promises tell the test
 * when the replies are in.
 */
#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tarnel::bridge {
namespace {

// Turns the callback into a plain return value by waiting on a promise. A request that is never
// answered hangs the test here instead of failing it.
Reply callSync(Dispatcher& d, const std::string& request)
{
    std::promise<Reply> p;
    auto f = p.get_future();
    d.submit(request, [&p](Reply r) { p.set_value(std::move(r)); });
    return f.get();
}

TEST(Dispatcher, EveryRequestIsAnsweredEvenWhenMalformed)
{
    Registry r;
    r.bindFunction<std::string, std::string>("S.Echo", [](std::string s) { return s; });
    Dispatcher d(r);
    const std::pair<const char*, const char*> cases[] = {
        {R"({"id":"1","name":"S.Echo","args":["hi"]})", R"("hi")"},
        {"not json", "malformed request"},
        {"[1,2]", "malformed request"},
        {R"({"id":"1"})", "malformed request"},
        {R"({"id":"1","name":5})", "malformed request"},
        {R"({"id":"1","name":"S.Nope","args":[]})", "unknown method: S.Nope"},
        {"\xff\xfe", "malformed request"},
    };
    for (auto [request, text] : cases) EXPECT_EQ(callSync(d, request).text, text) << request;
    // Arguments that are not a list are told apart from a malformed request: the reply carries a
    // TypeError.
    auto typeError = callSync(d, R"({"id":"1","name":"S.Echo","args":"hi"})");
    EXPECT_FALSE(typeError.ok);
    EXPECT_NE(typeError.text.find("TypeError"), std::string::npos);
}

TEST(Dispatcher, ASlowCallDoesNotHoldUpOthers)
{
    Registry r;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    r.bindFunction<std::string>("S.Block", [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        return std::string("done");
    });
    r.bindFunction<std::string>("S.Quick", [] { return std::string("quick"); });
    Dispatcher d(r);
    std::promise<Reply> blocked;
    // This call stays blocked until the flag is set below, so the quick reply can arrive only if
    // the blocked handler does not hold up the others.
    d.submit(std::string(R"({"name":"S.Block","args":[]})"), [&](Reply rep) { blocked.set_value(rep); });
    EXPECT_EQ(callSync(d, R"({"name":"S.Quick","args":[]})").text, R"("quick")");
    {
        // The flag changes under the mutex that the waiter holds while testing it, so the
        // notification cannot fall between its test and its sleep.
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    EXPECT_EQ(blocked.get_future().get().text, R"("done")");
}

TEST(Dispatcher, InputOfOneSessionRunsInTheOrderSent)
{
    Registry r;
    std::mutex mu;
    std::map<std::string, std::string> seen;
    r.bindFunction<void, std::string, std::string>("S.Write", [&](std::string session, std::string data) {
        // Sleeps 0, 50 or 100 microseconds by text length, outside the lock, so calls run side by
        // side would overtake each other: "9," has two characters and sleeps 100, while the next
        // one, "10,", has three and sleeps 0.
        std::this_thread::sleep_for(std::chrono::microseconds(data.size() % 3 * 50));
        std::lock_guard lock(mu);
        seen[session] += data;
    }, Order::BySession);
    Dispatcher d(r);
    std::string expectedA, expectedB;
    // 200 rounds for two sessions make 400 replies; the last one fulfils the promise.
    std::atomic<int> pending{400};
    std::promise<void> all;
    for (int i = 0; i < 200; ++i) {
        std::string a = std::to_string(i) + ",", b = std::to_string(1000 + i) + ",";
        expectedA += a;
        expectedB += b;
        for (auto [s, v] : {std::pair{"a", a}, std::pair{"b", b}})
            d.submit(json{{"name", "S.Write"}, {"args", {s, v}}}, [&](Reply) {
                if (--pending == 0) all.set_value();
            });
    }
    all.get_future().wait();
    EXPECT_EQ(seen["a"], expectedA);
    EXPECT_EQ(seen["b"], expectedB);
}

// Input that waits on a server must not hold up the same session's
// acknowledgements and disconnect: those keep their own order beside it.
TEST(Dispatcher, ControlCallsOfASessionPassItsBlockedInputInTheirOwnOrder)
{
    Registry r;
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> seen;
    r.bindFunction<void, std::string, std::string>("S.Write", [&](std::string, std::string data) {
        std::unique_lock lock(mu);
        seen.push_back(data);
        // Waiting gives the mutex back, so the acknowledgements can record themselves while this
        // write is stuck.
        cv.wait(lock, [&] { return released; });
    }, Order::BySession);
    r.bindFunction<void, std::string, std::string>("S.Ack", [&](std::string, std::string n) {
        std::this_thread::sleep_for(std::chrono::microseconds(n.size() % 3 * 50));
        std::lock_guard lock(mu);
        seen.push_back(n);
    }, Order::BySessionControl);
    std::promise<void> written, acked;
    std::atomic<int> acksLeft{50};
    Dispatcher d(r);
    d.submit(json{{"name", "S.Write"}, {"args", {"s", "paste"}}}, [&](Reply) {});
    // Same session and same lane as the blocked paste, so this write has to wait for the release.
    d.submit(json{{"name", "S.Write"}, {"args", {"s", "key"}}}, [&](Reply) { written.set_value(); });
    std::string expected = "paste";
    for (int i = 0; i < 50; ++i) {
        expected += "," + std::to_string(i);
        d.submit(json{{"name", "S.Ack"}, {"args", {"s", std::to_string(i)}}}, [&](Reply) {
            if (--acksLeft == 0) acked.set_value();
        });
    }
    // A guard, not a measure: behind the write they would never come.
    bool answered = acked.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    std::string got;
    {
        std::lock_guard lock(mu);
        for (const auto& s : seen) got += (got.empty() ? "" : ",") + s;
        // Set under the same lock as the copy above, so the second write cannot slip into the
        // copied order, and set before the checks, so a failed one does not leave the write stuck.
        released = true;
    }
    cv.notify_all();
    EXPECT_TRUE(answered) << "the acknowledgements waited behind the blocked write";
    EXPECT_EQ(got, expected);
    // Without this wait the last entry could still be an acknowledgement.
    written.get_future().wait();
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.back(), "key"); // input keeps its own order, after the blocked write
}

} // namespace
} // namespace tarnel::bridge

/*
 * Checks a queue that collects named events from many threads and hands them out as JSON batches.
 * Events are held back until the queue is marked ready; a wake callback then tells the consumer to
 * drain, which it does by calling takeBatch until the result is empty. The tests cover when a wake
 * is due, how batches are cut, and order under concurrent emitters.
 */
#include "bridge/event_queue.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarnel::bridge {
namespace {

using nlohmann::json;

TEST(EventQueue, EventsWaitUntilThePageIsReady)
{
    int wakes = 0;
    EventQueue q([&] { ++wakes; });
    q.emit("ssh:data:s", "aGk=");
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(q.takeBatch(1 << 20), "");
    q.setReady(true);
    // Becoming ready with an event already waiting counts as a reason to wake.
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(q.takeBatch(1 << 20), R"([["ssh:data:s","aGk="]])");
    EXPECT_EQ(q.takeBatch(1 << 20), "");
    q.emit("ssh:cwd:s", "/tmp");
    EXPECT_EQ(wakes, 2); // the window layer had drained, so it is woken again
    q.emit("ssh:cwd:s", "/var");
    EXPECT_EQ(wakes, 2); // a flush is already due
}

TEST(EventQueue, BatchesKeepOrderRespectTheirSizeAndEscapeValues)
{
    EventQueue q([] {});
    q.setReady(true);
    for (int i = 0; i < 10; ++i) q.emit("e", std::string(100, 'a' + i));
    q.emit("ssh:cwd:s", "/tmp/\"quoted\"\n\xff");
    std::vector<std::string> values;
    int batches = 0;
    // A pair here takes 108 characters, so three with commas and brackets make 328 and a fourth
    // would make 437, over 350. Eleven events thus leave as 3, 3, 3 and 2.
    for (std::string b; !(b = q.takeBatch(350)).empty(); ++batches)
        for (auto& pair : json::parse(b)) values.push_back(pair[1]);
    EXPECT_EQ(batches, 4);
    ASSERT_EQ(values.size(), 11u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(values[i], std::string(100, 'a' + i));
    // The lone byte 0xff is not valid UTF-8 and arrives as the replacement character U+FFFD.
    EXPECT_EQ(values[10], "/tmp/\"quoted\"\n\xef\xbf\xbd");
    EXPECT_EQ(q.pendingBytes(), 0u);
}

TEST(EventQueue, ManyEmittersLoseNothing)
{
    std::atomic<int> wakes{0};
    EventQueue q([&] { ++wakes; });
    q.setReady(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&q, t] {
            for (int i = 0; i < 1000; ++i) q.emit("ssh:data:" + std::to_string(t), std::to_string(i));
        });
    std::vector<int> next(4, 0);
    int seen = 0;
    while (seen < 4000) {
        std::string b = q.takeBatch(4096);
        // Empty does not mean finished, since the emitters may still be running; the loop ends by
        // count.
        if (b.empty()) {
            std::this_thread::yield();
            continue;
        }
        for (auto& pair : json::parse(b)) {
            // "ssh:data:" has nine characters, so the rest is the emitter's number.
            int t = std::stoi(pair[0].get<std::string>().substr(9));
            EXPECT_EQ(std::stoi(pair[1].get<std::string>()), next[t]++); // in order per emitter
            ++seen;
        }
    }
    for (auto& th : threads) th.join();
    // How often it wakes depends on how emits and drains interleave, so only a lower bound holds.
    EXPECT_GE(wakes.load(), 1);
}

} // namespace
} // namespace tarnel::bridge

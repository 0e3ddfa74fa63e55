#pragma once
// A growing pool of worker threads: a task starts at once on an idle worker, or
// on a new one when all are busy (a connect may block for 15 s, a copilot
// exchange for minutes, so a fixed pool could starve). Idle workers beyond a
// few exit after a while.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnel::bridge {

class TaskPool {
public:
    TaskPool() = default;
    ~TaskPool(); // waits for running tasks
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void run(std::function<void()> task);

    // Runs tasks that share a key one after another, in submission order;
    // tasks of different keys run concurrently.
    void runOrdered(const std::string& key, std::function<void()> task);

private:
    void worker();
    void drain(const std::string& key);

    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_; // guarded by mu_
    std::size_t idle_ = 0;                    // guarded by mu_
    std::size_t threads_ = 0;                 // guarded by mu_
    bool stopping_ = false;                   // guarded by mu_

    std::mutex ordered_mu_;
    std::unordered_map<std::string, std::deque<std::function<void()>>> ordered_; // guarded by ordered_mu_
};

} // namespace tarnel::bridge

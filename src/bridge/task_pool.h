#pragma once
// A growing pool of worker threads: a task starts at once on an idle worker, or
// on a new one when all are busy (a connect may block for 15 s, a copilot
// exchange for minutes, so a fixed pool could starve). Idle workers beyond a
// few exit after a while.

#include "base/mutex.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

    Mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
    std::size_t idle_ GUARDED_BY(mu_) = 0;
    std::size_t threads_ GUARDED_BY(mu_) = 0;
    bool stopping_ GUARDED_BY(mu_) = false;

    Mutex ordered_mu_;
    std::unordered_map<std::string, std::deque<std::function<void()>>> ordered_ GUARDED_BY(ordered_mu_);
};

} // namespace tarnel::bridge

/*
 * Runs background tasks on detached threads that share one queue under mu_. A worker looks at the
 * queue before stopping_, so destruction waits until queued tasks have run too. Ordered tasks sit
 * in per-key queues under ordered_mu_, and one drain per key occupies a worker until that queue is
 * empty.
 */
#include "bridge/task_pool.h"

#include "base/guarded.h"

#include <chrono>
#include <thread>

namespace tarnel::bridge {
namespace {
constexpr std::size_t keepIdle = 4;
constexpr auto idleLinger = std::chrono::seconds(30);
} // namespace

TaskPool::~TaskPool()
{
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    while (threads_ != 0) done_cv_.wait(lock.native());
}

void TaskPool::run(std::function<void()> task)
{
    MutexLock lock(mu_);
    queue_.push_back(std::move(task));
    // idle_ still counts workers that were notified but have not woken. With one idle worker, a
    // first task gives 1 >= 1 and wakes it; a second right behind gives 1 >= 2 and starts a
    // thread.
    if (idle_ >= queue_.size()) {
        cv_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { worker(); }).detach();
}

void TaskPool::worker()
{
    MutexLock lock(mu_);
    for (;;) {
        if (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            (void)runGuarded("background task", task);
            // Destroys the captures while mu_ is free, so a destructor among them may call run().
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        auto until = std::chrono::steady_clock::now() + idleLinger;
        while (queue_.empty() && !stopping_)
            if (cv_.wait_until(lock.native(), until) == std::cv_status::timeout) break;
        bool woke = !queue_.empty() || stopping_;
        --idle_;
        if (!woke && threads_ > keepIdle) break;
    }
    --threads_;
    done_cv_.notify_all();
}

void TaskPool::runOrdered(const std::string& key, std::function<void()> task)
{
    {
        MutexLock lock(ordered_mu_);
        auto& q = ordered_[key];
        q.push_back(std::move(task));
        if (q.size() > 1) return; // a drain for this key is already running
    }
    run([this, key] { drain(key); });
}

void TaskPool::drain(const std::string& key)
{
    for (;;) {
        std::function<void()> task;
        {
            MutexLock lock(ordered_mu_);
            // The emptied front entry stays queued while its task runs, so runOrdered sees a size
            // above 1 and starts no second drain.
            task = std::move(ordered_[key].front());
        }
        // A task that throws must not leave its key's queue stuck.
        (void)runGuarded("ordered task", task);
        MutexLock lock(ordered_mu_);
        auto it = ordered_.find(key);
        it->second.pop_front();
        if (it->second.empty()) {
            ordered_.erase(it);
            return;
        }
    }
}

} // namespace tarnel::bridge

#pragma once
// Mutexes whose "guarded by" notes the compiler checks. Under Clang with
// -Wthread-safety every GUARDED_BY member read or written without its mutex,
// and every REQUIRES function called without it, is a compile error in the
// checked build (scripts/test.sh); other compilers read the notes as comments.
//
// std::mutex and std::lock_guard carry no such notes in libstdc++, so the
// program's own code locks through these wrappers. A condition variable waits
// on MutexLock::native(); write the wait as a loop in the locked scope
// (while (!ready_) cv_.wait(lock.native());) so the check sees the lock held.

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TARNEL_THREAD_NOTE(x) __attribute__((x))
#else
#define TARNEL_THREAD_NOTE(x)
#endif

#define CAPABILITY(x) TARNEL_THREAD_NOTE(capability(x))
#define SCOPED_CAPABILITY TARNEL_THREAD_NOTE(scoped_lockable)
#define GUARDED_BY(x) TARNEL_THREAD_NOTE(guarded_by(x))
#define PT_GUARDED_BY(x) TARNEL_THREAD_NOTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TARNEL_THREAD_NOTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARNEL_THREAD_NOTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TARNEL_THREAD_NOTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNEL_THREAD_NOTE(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TARNEL_THREAD_NOTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNEL_THREAD_NOTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARNEL_THREAD_NOTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNEL_THREAD_NOTE(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARNEL_THREAD_NOTE(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TARNEL_THREAD_NOTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNEL_THREAD_NOTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TARNEL_THREAD_NOTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TARNEL_THREAD_NOTE(no_thread_safety_analysis)

namespace tarnel {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex m_;
};

// Holds a Mutex for its scope; may be released and taken again inside it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

    // For std::condition_variable::wait and friends.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// A read-write lock: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterLock() RELEASE() { m_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& m_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReaderLock() RELEASE() { m_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_;
};

} // namespace tarnel

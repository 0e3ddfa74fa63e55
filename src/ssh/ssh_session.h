#pragma once
// One open SSH shell session. Its libssh session is used by one thread at a
// time: every libssh call on it (shell input, resizes, SFTP, closing, and the
// reader's drain) happens while holding mu. The reader waits in poll() on the
// socket and a wake-up eventfd without the lock; whoever used the session
// under the lock wakes it afterwards, since libssh may have buffered shell
// output while serving that call.

#include "ssh/cwd_tracker.h"
#include "ssh/output_flow.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct ssh_session_struct;
struct ssh_channel_struct;

namespace tarnel::ssh {

class SSHSession {
public:
    SSHSession(std::string id, std::string hostname, int port, std::string username, ssh_session_struct* session,
        ssh_channel_struct* channel);
    ~SSHSession(); // closes whatever is still open and joins the reader
    SSHSession(const SSHSession&) = delete;
    SSHSession& operator=(const SSHSession&) = delete;

    const std::string ID;
    const std::string Hostname;
    const int Port;
    const std::string Username;
    const std::chrono::system_clock::time_point Connected;
    CWDTracker cwdTracker;

    // Runs f(session) with the lock held, then wakes the reader. Returns what
    // f returns; f is not run once the session is closed (fallback instead).
    template <typename F, typename R>
    R withSession(F&& f, R fallback)
    {
        R result = fallback;
        {
            std::lock_guard lock(mu_);
            if (session_ && !closed_) result = f(session_);
        }
        wake();
        return result;
    }

    bool isClosed() const { return closed_.load(); }
    // Why the output ended by itself, once it has; empty while it runs.
    std::string endReason() const
    {
        std::lock_guard lock(endMu_);
        return endReason_;
    }

private:
    friend class SSHService;

    using BlockHandler = std::function<void(std::string_view)>;
    using EndHandler = std::function<void(const std::string& reason)>;

    void startReader(BlockHandler onBlock, EndHandler onEnd);
    void readLoop(BlockHandler onBlock, EndHandler onEnd);
    // Closes the channel and the connection under the lock; the reader ends.
    void close();
    void wake();
    void setPaused(bool paused);
    // Not reading the channel: paused by hand or held by flow control.
    bool holding() const { return paused_ || flow_.held(); }

    std::mutex mu_;
    ssh_session_struct* session_; // guarded by mu_
    ssh_channel_struct* channel_; // guarded by mu_
    std::atomic<bool> closed_{false};
    mutable std::mutex endMu_;
    std::string endReason_; // guarded by endMu_
    std::atomic<bool> paused_{false};
    OutputFlow flow_;
    int wakeFd_ = -1;
    std::thread reader_;
};

} // namespace tarnel::ssh

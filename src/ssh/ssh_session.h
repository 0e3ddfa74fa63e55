#pragma once
// One open SSH shell session. Its libssh session is used by one thread at a
// time: every libssh call on it (shell input, resizes, SFTP, closing, and the
// reader's drain) happens while holding mu_. The reader waits in poll() on the
// socket and a wake-up eventfd without the lock; whoever used the session
// under the lock wakes it afterwards, since libssh may have buffered shell
// output while serving that call.

#include "base/error.h"
#include "base/mutex.h"
#include "ssh/cwd_tracker.h"
#include "ssh/libssh_handles.h"
#include "ssh/output_flow.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace tarnel::ssh {

class SSHSession {
public:
    // What the reader thread hands on: each block of shell output, and once,
    // why the output ended by itself (shell exit, lost connection). Neither
    // is called after close().
    struct ReaderHandlers {
        std::function<void(std::string_view block)> output;
        std::function<void(const std::string& reason)> ended;
    };

    SSHSession(std::string id, std::string hostname, int port, std::string username, SessionHandle session,
        ChannelHandle channel);
    ~SSHSession(); // closes whatever is still open and joins the reader
    SSHSession(const SSHSession&) = delete;
    SSHSession& operator=(const SSHSession&) = delete;

    const std::string ID;
    const std::string Hostname;
    const int Port;
    const std::string Username;
    const std::chrono::system_clock::time_point Connected;
    CWDTracker cwdTracker;

    // Starts the reader thread (once). firstInput is the shell-integration
    // line (shell_integration.h), or "" for none. It is typed once the shell
    // shows it reads commands (readyForCommand), never on a guess; and in any
    // case before the first write, so it never lands in the middle of what the
    // user types. A shell that reports its folder (OSC 7) before that gets
    // nothing. What the shell writes from typing to the line's end marker (its
    // echo) is cut out of the output.
    void startReader(ReaderHandlers handlers, std::string firstInput) EXCLUDES(mu_);

    // Shell input and the terminal's size. Errors name the session.
    Status write(std::string_view data) EXCLUDES(mu_);
    Status resize(int cols, int rows) EXCLUDES(mu_);

    // Runs f(session) with the lock held, then wakes the reader: the way SFTP
    // shares the connection. Returns what f returns; f is not run once the
    // session is closed (fallback instead).
    template <typename F, typename R>
    R withSession(F&& f, R fallback) EXCLUDES(mu_)
    {
        R result = std::move(fallback);
        {
            MutexLock lock(mu_);
            if (session_ && !closed_) result = f(session_.get());
        }
        wake();
        return result;
    }

    // Output flow control: the reader stops reading the channel while paused
    // by hand or while the page is more than OutputFlow's high mark behind.
    void setPaused(bool paused);
    // Counts bytes about to go to the page.
    void outputSent(std::size_t bytes) { flow_.sent(bytes); }
    void acknowledge(std::size_t bytes);
    // A new view shows the session: what the last one never acknowledged is forgotten.
    void restartFlow();
    std::size_t unacknowledged() const { return flow_.outstanding(); }

    // True for the first caller only: the one that reports the session's end.
    bool claimEnd() { return !endClaimed_.exchange(true); }
    // Closes the channel and the connection, then joins the reader (unless
    // called on it). Safe to repeat.
    void close() EXCLUDES(mu_);
    bool isClosed() const { return closed_.load(); }

private:
    // As withSession, for the shell's channel: f(session, channel), not run
    // once the channel is gone.
    template <typename F, typename R>
    R withChannel(F&& f, R fallback) EXCLUDES(mu_)
    {
        R result = std::move(fallback);
        {
            MutexLock lock(mu_);
            if (session_ && channel_ && !closed_) result = f(session_.get(), channel_.get());
        }
        wake();
        return result;
    }

    void readLoop(ReaderHandlers handlers) EXCLUDES(mu_);
    // Types firstInput_ if it has not gone yet; true when it was still waiting.
    bool typeFirstInput(ssh_channel channel) REQUIRES(mu_);
    bool firstInputPending() EXCLUDES(mu_);
    // Drops firstInput_ unless it has gone already; true when it had.
    bool dropFirstInput() EXCLUDES(mu_);
    void closeHandles() EXCLUDES(mu_);
    void wake();
    // Not reading the channel: paused by hand or held by flow control.
    bool holding() const { return paused_ || flow_.held(); }

    Mutex mu_;
    SessionHandle session_ GUARDED_BY(mu_);
    ChannelHandle channel_ GUARDED_BY(mu_);
    std::string firstInput_ GUARDED_BY(mu_); // emptied once typed or dropped
    bool firstInputTyped_ GUARDED_BY(mu_) = false;
    std::atomic<bool> closed_{false};
    std::atomic<bool> endClaimed_{false};
    std::atomic<bool> paused_{false};
    OutputFlow flow_;           // thread-safe itself
    int wakeFd_ = -1; // set in the constructor, closed in the destructor
    Mutex joinMu_;
    std::thread reader_ GUARDED_BY(joinMu_); // started once by startReader; joined by close
};

} // namespace tarnel::ssh

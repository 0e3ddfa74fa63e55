#pragma once
// One open SSH shell session. Its libssh session is used by one thread at a
// time: every libssh call on it (shell input, resizes, SFTP, closing, and the
// reader's drain) happens while holding mu_. The reader waits in poll() on the
// socket and a wake-up eventfd without the lock; whoever used the session
// under the lock wakes it afterwards, since libssh may have buffered shell
// output while serving that call.
//
// Shell input is queued: write() appends to the queue, sends what the
// server's window takes at once and waits, without the lock, while the reader
// sends the rest as the window opens. Neither waits inside libssh. A server
// that takes nothing for a while fails the waiting writes rather than holding
// the session.

#include "base/error.h"
#include "base/mutex.h"
#include "ssh/cwd_tracker.h"
#include "ssh/libssh_handles.h"
#include "ssh/output_flow.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
    // A write returns once all of data has gone to the channel, after the
    // input of earlier writes. It fails instead, saying how much went, when
    // the session closes or the shell ends first, or when the server takes
    // none of the queued input for the stall limit: then all queued input is
    // dropped and every waiting write fails.
    Status write(std::string_view data) EXCLUDES(mu_);
    Status resize(int cols, int rows) EXCLUDES(mu_);
    static constexpr std::chrono::seconds kInputStallLimit{15};
    void setInputStallLimit(std::chrono::seconds limit) EXCLUDES(mu_);

    // Runs f(session) with the lock held: the way SFTP shares the connection.
    // When f took bytes from the socket, libssh may hold shell output (or
    // another channel's data) that poll() cannot see: the reader and the
    // listeners are woken. Returns what f returns; f is not run once the
    // session is closed (fallback instead).
    template <typename F, typename R>
    R withSession(F&& f, R fallback) EXCLUDES(mu_)
    {
        return withSessionAs(-1, std::forward<F>(f), std::move(fallback));
    }
    // As withSession, for the listener listenerFd, which is not told of what
    // its own call took.
    template <typename F, typename R>
    R withSessionAs(int listenerFd, F&& f, R fallback) EXCLUDES(mu_)
    {
        R result = std::move(fallback);
        bool took = false;
        {
            MutexLock lock(mu_);
            if (session_ && !closed_) result = f(session_.get());
            took = tookInput();
        }
        if (took) {
            wake();
            tellListeners(listenerFd);
        }
        return result;
    }

    // A channel of its own (an SFTP pipeline) waits for data: fd, an
    // eventfd, is signalled whenever a use of the session took bytes from the
    // socket, since libssh may then hold that channel's data where poll() on
    // the socket cannot see it.
    void addListener(int fd) EXCLUDES(listenersMu_);
    void removeListener(int fd) EXCLUDES(listenersMu_);
    // The connection's socket, for poll(); -1 once it is closed.
    int socket() EXCLUDES(socketMu_);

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
    // The shell ended or the connection was lost or closed: nothing new can
    // start on it.
    bool hasEnded() const { return endClaimed_.load() || closed_.load(); }
    // Closes the channel and the connection, then joins the reader (unless
    // called on it). Safe to repeat.
    void close() EXCLUDES(mu_);
    bool isClosed() const { return closed_.load(); }
    // Shuts the connection's socket down without waiting for the lock, so a
    // call stuck on a peer that went silent returns with an error. Only for a
    // connection already given up on: the session ends with it.
    void abortConnection() EXCLUDES(socketMu_);

private:
    // As withSession, for the shell's channel: f(session, channel), not run
    // once the channel is gone.
    template <typename F, typename R>
    R withChannel(F&& f, R fallback) EXCLUDES(mu_)
    {
        R result = std::move(fallback);
        bool took = false;
        {
            MutexLock lock(mu_);
            if (session_ && channel_ && !closed_) result = f(session_.get(), channel_.get());
            took = tookInput();
        }
        wake();
        if (took) tellListeners();
        return result;
    }

    // Whether bytes came in from the socket since the last call.
    bool tookInput() REQUIRES(mu_);
    void tellListeners(int except = -1) EXCLUDES(listenersMu_);

    // A write waiting for its bytes [start, end) of the input stream to go.
    struct InputWaiter {
        std::uint64_t start;
        std::uint64_t end;
        bool settled = false;
        std::string failure; // empty when all of it went
    };

    void readLoop(ReaderHandlers handlers) EXCLUDES(mu_);
    // The reader's turn at the input (sendQueued). True while input is left;
    // sendWaits tells whether libssh holds bytes the socket has not taken yet.
    bool sendInput(bool& sendWaits) EXCLUDES(mu_);
    // Hands the channel what its window and the socket take now of the queued
    // input, without waiting, and settles the writes that went whole.
    void sendQueued() REQUIRES(mu_);
    // Fails every waiting write with reason and forgets the queued input.
    void dropInput(const std::string& reason) REQUIRES(mu_);
    // The shell ended: waiting and later writes fail with reason.
    void endInput(const std::string& reason) EXCLUDES(mu_);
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
    // libssh counts the socket's bytes here; inputSeen_ is the count last looked at.
    ssh_counter_struct counter_ GUARDED_BY(mu_){};
    std::uint64_t inputSeen_ GUARDED_BY(mu_) = 0;
    Mutex listenersMu_;
    std::vector<int> listeners_ GUARDED_BY(listenersMu_);
    std::string firstInput_ GUARDED_BY(mu_); // emptied once typed or dropped
    bool firstInputTyped_ GUARDED_BY(mu_) = false;
    // The input queue: the chunks of the writes, oldest first, and how much of
    // the first one has gone. The counters run over the session's whole input.
    std::deque<std::string> input_ GUARDED_BY(mu_);
    std::size_t inputOffset_ GUARDED_BY(mu_) = 0;
    std::uint64_t inputQueued_ GUARDED_BY(mu_) = 0; // bytes ever queued
    std::uint64_t inputDone_ GUARDED_BY(mu_) = 0;   // of those, sent or dropped
    std::deque<InputWaiter*> inputWaiters_ GUARDED_BY(mu_); // in stream order
    std::condition_variable inputSettled_;
    // When the queue last moved (or filled from empty): the stall limit counts from it.
    std::chrono::steady_clock::time_point inputMoved_ GUARDED_BY(mu_);
    std::chrono::seconds inputStallLimit_ GUARDED_BY(mu_) = kInputStallLimit;
    std::string inputEnded_ GUARDED_BY(mu_); // why input can no longer go, once the shell ended
    std::atomic<bool> inputWaiting_{false};  // input_ is not empty; read by the reader without the lock
    std::atomic<bool> closed_{false};
    // The socket of session_, kept to abort it; only touched with socketMu_
    // held, which closeHandles also holds while freeing the session.
    Mutex socketMu_;
    int socketFd_ GUARDED_BY(socketMu_) = -1;
    std::atomic<bool> endClaimed_{false};
    std::atomic<bool> paused_{false};
    OutputFlow flow_;           // thread-safe itself
    int wakeFd_ = -1; // set in the constructor, closed in the destructor
    Mutex joinMu_;
    std::thread reader_ GUARDED_BY(joinMu_); // started once by startReader; joined by close
};

} // namespace tarnel::ssh

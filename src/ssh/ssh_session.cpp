#include "ssh/ssh_session.h"

#include "base/guarded.h"
#include "ssh/shell_integration.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tarnel::ssh {
namespace {

// The most input one libssh call is given; the socket takes it before the next.
constexpr std::size_t kInputChunk = 64 * 1024;

} // namespace

SSHSession::SSHSession(std::string id, std::string hostname, int port, std::string username, SessionHandle session,
    ChannelHandle channel)
    : ID(std::move(id)), Hostname(std::move(hostname)), Port(port), Username(std::move(username)),
      Connected(std::chrono::system_clock::now()), session_(std::move(session)), channel_(std::move(channel)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    {
        MutexLock lock(mu_);
        if (session_) ssh_set_counters(session_.get(), &counter_, nullptr);
    }
    MutexLock lock(socketMu_);
    socketFd_ = session_ ? ssh_get_fd(session_.get()) : -1;
}

int SSHSession::socket()
{
    MutexLock lock(socketMu_);
    return closed_ ? -1 : socketFd_;
}

void SSHSession::addListener(int fd)
{
    MutexLock lock(listenersMu_);
    listeners_.push_back(fd);
}

void SSHSession::removeListener(int fd)
{
    MutexLock lock(listenersMu_);
    std::erase(listeners_, fd);
}

bool SSHSession::tookInput()
{
    if (counter_.in_bytes == inputSeen_) return false;
    inputSeen_ = counter_.in_bytes;
    return true;
}

void SSHSession::tellListeners(int except)
{
    std::uint64_t one = 1;
    MutexLock lock(listenersMu_);
    for (int fd : listeners_)
        if (fd != except) (void)!::write(fd, &one, sizeof one);
}

void SSHSession::abortConnection()
{
    MutexLock lock(socketMu_);
    if (socketFd_ >= 0) ::shutdown(socketFd_, SHUT_RDWR);
}

SSHSession::~SSHSession()
{
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SSHSession::wake()
{
    std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void SSHSession::setPaused(bool paused)
{
    paused_ = paused;
    if (!paused) wake();
}

void SSHSession::acknowledge(std::size_t bytes)
{
    if (flow_.acknowledged(bytes)) wake();
}

void SSHSession::restartFlow()
{
    if (flow_.reset()) wake();
}

Status SSHSession::write(std::string_view data)
{
    const std::string what = "write to session " + ID + ": ";
    MutexLock lock(mu_);
    if (!session_ || !channel_ || closed_) return Error(what + "the session is closed");
    if (!inputEnded_.empty()) return Error(what + inputEnded_);
    if (data.empty()) return ok();
    typeFirstInput(channel_.get());
    bool first = input_.empty();
    if (first) inputMoved_ = std::chrono::steady_clock::now();
    InputWaiter me{inputQueued_, inputQueued_ + data.size()};
    input_.emplace_back(data);
    inputQueued_ = me.end;
    inputWaiters_.push_back(&me);
    inputWaiting_ = true;
    // Nothing ahead of it: what the window takes goes now (a keystroke, all
    // of it), the reader sends the rest.
    if (first) sendQueued();
    wake();
    while (!me.settled) {
        auto deadline = inputMoved_ + inputStallLimit_;
        if (std::chrono::steady_clock::now() >= deadline) {
            long seconds = static_cast<long>(inputStallLimit_.count());
            dropInput("the server accepted no input for " + std::to_string(seconds) +
                      (seconds == 1 ? " second" : " seconds"));
            break;
        }
        inputSettled_.wait_until(lock.native(), deadline);
    }
    if (!me.failure.empty()) return Error(what + me.failure);
    return ok();
}

void SSHSession::setInputStallLimit(std::chrono::seconds limit)
{
    MutexLock lock(mu_);
    inputStallLimit_ = limit;
}

void SSHSession::dropInput(const std::string& reason)
{
    for (InputWaiter* w : inputWaiters_) {
        std::uint64_t sent = inputDone_ > w->start ? inputDone_ - w->start : 0;
        w->failure = reason + "; " + std::to_string(sent) + " of " + std::to_string(w->end - w->start) +
                     " bytes were sent, the rest was dropped";
        w->settled = true;
    }
    inputWaiters_.clear();
    input_.clear();
    inputOffset_ = 0;
    inputDone_ = inputQueued_;
    inputWaiting_ = false;
    inputSettled_.notify_all();
}

void SSHSession::endInput(const std::string& reason)
{
    MutexLock lock(mu_);
    inputEnded_ = reason;
    dropInput(reason);
}

bool SSHSession::sendInput(bool& sendWaits)
{
    bool left = false, took = false;
    {
        MutexLock lock(mu_);
        sendWaits = false;
        if (closed_ || !session_ || !channel_) return false;
        sendQueued();
        int status = ssh_get_status(session_.get());
        sendWaits = (status & SSH_WRITE_PENDING) && !(status & (SSH_CLOSED | SSH_CLOSED_ERROR));
        left = !input_.empty();
        took = tookInput();
    }
    if (took) tellListeners();
    return left;
}

void SSHSession::sendQueued()
{
    ssh_session session = session_.get();
    ssh_channel channel = channel_.get();
    if (!ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        // The connection is gone; the drain reports why.
        if (!input_.empty()) dropInput("the connection was lost");
        return;
    }
    // Not blocking, libssh sends what the window takes and returns; when the
    // window is shut it reads the server's packets once (its adjustments
    // included) instead of waiting for them.
    ssh_set_blocking(session, 0);
    if (ssh_get_status(session) & SSH_WRITE_PENDING) ssh_blocking_flush(session, 0);
    std::string failure;
    std::uint64_t before = inputDone_;
    while (!input_.empty() && !(ssh_get_status(session) & SSH_WRITE_PENDING)) {
        const std::string& chunk = input_.front();
        std::size_t n = std::min(chunk.size() - inputOffset_, kInputChunk);
        int sent = ssh_channel_write(channel, chunk.data() + inputOffset_, static_cast<std::uint32_t>(n));
        if (sent < 0) {
            if (!ssh_is_connected(session) || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)))
                failure = "the connection was lost";
            else if (ssh_channel_is_closed(channel)) failure = "the remote shell exited";
            else failure = ssh_get_error(session);
            break;
        }
        inputOffset_ += static_cast<std::size_t>(sent);
        inputDone_ += static_cast<std::uint64_t>(sent);
        if (inputOffset_ == chunk.size()) {
            input_.pop_front();
            inputOffset_ = 0;
        }
        if (static_cast<std::size_t>(sent) < n) break; // the window is shut
    }
    ssh_set_blocking(session, 1);
    if (inputDone_ != before) {
        inputMoved_ = std::chrono::steady_clock::now();
        while (!inputWaiters_.empty() && inputWaiters_.front()->end <= inputDone_) {
            inputWaiters_.front()->settled = true;
            inputWaiters_.pop_front();
        }
        inputSettled_.notify_all();
    }
    if (!failure.empty()) dropInput(failure);
    inputWaiting_ = !input_.empty();
}

Status SSHSession::resize(int cols, int rows)
{
    std::string failure;
    bool open = withChannel(
        [&](ssh_session session, ssh_channel channel) {
            if (ssh_channel_change_pty_size(channel, cols, rows) != SSH_OK) failure = ssh_get_error(session);
            return true;
        },
        false);
    if (!open) return Error("session " + ID + " is closed");
    if (!failure.empty()) return wrap("resize session " + ID, Error(failure));
    return ok();
}

void SSHSession::closeHandles()
{
    {
        MutexLock lock(mu_);
        if (closed_.exchange(true)) return;
        dropInput("the session closed before all of its input was sent");
        if (channel_) ssh_channel_send_eof(channel_.get());
        channel_.reset();
        MutexLock socketLock(socketMu_);
        socketFd_ = -1;
        session_.reset();
    }
    wake();
    tellListeners(); // whoever waits on a channel of its own finds it gone
}

void SSHSession::close()
{
    closeHandles();
    MutexLock lock(joinMu_);
    if (!reader_.joinable()) return;
    // The reader itself may drop the last reference (through a handler).
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
}

bool SSHSession::typeFirstInput(ssh_channel channel)
{
    if (firstInput_.empty()) return false;
    ssh_channel_write(channel, firstInput_.data(), static_cast<std::uint32_t>(firstInput_.size()));
    firstInput_.clear();
    firstInputTyped_ = true;
    return true;
}

bool SSHSession::firstInputPending()
{
    MutexLock lock(mu_);
    return !firstInput_.empty();
}

bool SSHSession::dropFirstInput()
{
    MutexLock lock(mu_);
    firstInput_.clear();
    return firstInputTyped_;
}

void SSHSession::startReader(ReaderHandlers handlers, std::string firstInput)
{
    {
        MutexLock lock(mu_);
        firstInput_ = std::move(firstInput);
    }
    MutexLock lock(joinMu_);
    if (reader_.joinable()) return;
    reader_ = std::thread([this, handlers = std::move(handlers)]() mutable {
        auto ended = handlers.ended;
        auto failed = runGuarded("SSH session reader", [&] { readLoop(std::move(handlers)); });
        if (!failed) return;
        // This session ends; the others, and the program, go on.
        std::string why = "the program failed while reading this session" + (failed->empty() ? "" : " (" + *failed + ")");
        (void)runGuarded("SSH session reader", [&] {
            endInput(why);
            if (ended) ended(why);
        });
    });
    // The connection was used before the reader started (the shell's start,
    // the probe): what libssh buffered meanwhile is read at once, not when the
    // socket next stirs.
    wake();
}

void SSHSession::readLoop(ReaderHandlers handlers)
{
    std::vector<char> buffer(32768);
    int socket;
    {
        MutexLock lock(mu_);
        socket = session_ ? ssh_get_fd(session_.get()) : -1;
    }
    auto pass = [&](std::string_view bytes) {
        if (!bytes.empty() && handlers.output) handlers.output(bytes);
    };
    // Until the first input goes, the output shown is watched for the prompt;
    // from then on the echo filter holds it back until the line has run.
    bool firstInputWaits = firstInputPending();
    bool firstInputDue = false;
    EchoFilter echo;
    bool inputWaits = false; // queued input the server's window holds back
    bool sendWaits = false;  // bytes libssh holds until the socket takes them
    std::string why;
    for (;;) {
        // Wait without the lock. While paused only a wake-up (resume, close,
        // input) counts: the channel is not read, so the SSH window holds the
        // server back. Queued input still listens to the socket, for the
        // server's window adjustments. While the echo filter holds output,
        // its deadline counts too.
        int timeout = -1;
        if (echo.holding()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(echo.deadline() - EchoFilter::Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        short socketEvents = static_cast<short>((!holding() || inputWaits ? POLLIN : 0) | (sendWaits ? POLLOUT : 0));
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {socket, socketEvents, 0}};
        int n = ::poll(fds, socketEvents ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR) {
            why = "poll failed";
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (closed_) return; // closed by hand: whoever closed it reports the end
        if (echo.holding() && EchoFilter::Clock::now() >= echo.deadline()) pass(echo.flush());

        if (firstInputWaits && firstInputDue) {
            if (withChannel([this](ssh_session, ssh_channel channel) REQUIRES(mu_) { return typeFirstInput(channel); }, false))
                echo.start(EchoFilter::Clock::now());
            firstInputWaits = false;
        }
        inputWaits = sendInput(sendWaits);
        if (holding()) continue;

        // Drain what libssh has, one block at a time, without holding the
        // lock while the block is handed on.
        bool ended = false;
        bool took = false; // socket bytes, maybe for another channel's listener
        for (;;) {
            int got;
            bool typed;
            {
                MutexLock lock(mu_);
                if (closed_ || !channel_) return;
                ssh_channel channel = channel_.get();
                got = ssh_channel_read_nonblocking(channel, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
                // Read under the same lock: a block read after the first input
                // went may hold its echo.
                typed = firstInputTyped_;
                took = tookInput() || took;
                if (got <= 0) {
                    // The shell's end (EOF or close) may come just before the
                    // server drops the connection: it still counts as an exit.
                    // (libssh also calls a channel closed once the connection is gone.)
                    bool connected = ssh_is_connected(session_.get());
                    if (ssh_channel_is_eof(channel) || (connected && ssh_channel_is_closed(channel))) {
                        why = "the remote shell exited";
                        ended = true;
                        // Nobody reads this channel any more: close our side
                        // too, so later input fails instead of vanishing.
                        ssh_channel_close(channel);
                    } else if (got < 0 || !connected) {
                        std::string detail = ssh_get_error(session_.get());
                        why = "the connection was lost" + (detail.empty() ? std::string() : ": " + detail);
                        ended = true;
                    }
                }
            }
            if (got > 0) {
                std::string_view block(buffer.data(), static_cast<std::size_t>(got));
                if (typed && !echo.started()) { // typed by a write
                    echo.start(EchoFilter::Clock::now());
                    firstInputWaits = false;
                }
                if (echo.holding()) {
                    pass(echo.feed(block, EchoFilter::Clock::now()));
                } else {
                    if (firstInputWaits) {
                        echo.shown(block);
                        // The shell reports its folder by itself: nothing to add.
                        if (block.find("\x1b]7;") != std::string_view::npos) {
                            firstInputWaits = false;
                            if (dropFirstInput()) echo.start(EchoFilter::Clock::now());
                        } else if (readyForCommand(echo.shownTail())) {
                            firstInputDue = true;
                        }
                    }
                    pass(block);
                }
            }
            if (ended || got <= 0 || holding()) break;
            // Input goes between blocks of a long stream of output (a Ctrl-C
            // into `yes`); the next turn goes on draining.
            if (inputWaiting_) {
                wake();
                break;
            }
        }
        if (took) tellListeners();
        if (ended) break;
        if (firstInputWaits && firstInputDue) wake(); // type it on the next turn
    }
    pass(echo.flush()); // never lose what was held
    if (why.empty()) why = "the output ended";
    endInput(why);
    if (handlers.ended) handlers.ended(why);
}

} // namespace tarnel::ssh

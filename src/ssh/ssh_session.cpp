#include "ssh/ssh_session.h"

#include <libssh/libssh.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace tarnel::ssh {

SSHSession::SSHSession(std::string id, std::string hostname, int port, std::string username,
    ssh_session_struct* session, ssh_channel_struct* channel)
    : ID(std::move(id)), Hostname(std::move(hostname)), Port(port), Username(std::move(username)),
      Connected(std::chrono::system_clock::now()), session_(session), channel_(channel),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

SSHSession::~SSHSession()
{
    close();
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
        else reader_.join();
    }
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

void SSHSession::close()
{
    {
        std::lock_guard lock(mu_);
        if (closed_.exchange(true)) return;
        if (channel_) {
            ssh_channel_send_eof(channel_);
            ssh_channel_close(channel_);
            ssh_channel_free(channel_);
            channel_ = nullptr;
        }
        if (session_) {
            ssh_disconnect(session_);
            ssh_free(session_);
            session_ = nullptr;
        }
    }
    wake();
}

void SSHSession::startReader(BlockHandler onBlock, EndHandler onEnd)
{
    reader_ = std::thread([this, onBlock = std::move(onBlock), onEnd = std::move(onEnd)] { readLoop(onBlock, onEnd); });
}

void SSHSession::readLoop(BlockHandler onBlock, EndHandler onEnd)
{
    std::vector<char> buffer(32768);
    int socket;
    {
        std::lock_guard lock(mu_);
        socket = session_ ? ssh_get_fd(session_) : -1;
    }
    std::string why;
    for (;;) {
        // Wait without the lock. While paused only a wake-up (resume, close)
        // counts: the channel is not read, so the SSH window holds the server back.
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {socket, POLLIN, 0}};
        int n = ::poll(fds, holding() ? 1 : 2, -1);
        if (n < 0 && errno != EINTR) {
            why = "poll failed";
            break;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (closed_) return; // closed by Disconnect: nothing to report
        if (holding()) continue;

        // Drain what libssh has, one block at a time, without holding the
        // lock while the block is handed on.
        bool ended = false;
        for (;;) {
            int got;
            {
                std::lock_guard lock(mu_);
                if (closed_ || !channel_) return;
                got = ssh_channel_read_nonblocking(channel_, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
                if (got <= 0) {
                    // The shell's end (EOF or close) may come just before the
                    // server drops the connection: it still counts as an exit.
                    // (libssh also calls a channel closed once the connection is gone.)
                    bool connected = ssh_is_connected(session_);
                    if (ssh_channel_is_eof(channel_) || (connected && ssh_channel_is_closed(channel_))) {
                        why = "the remote shell exited";
                        ended = true;
                        // Nobody reads this channel any more: close our side
                        // too, so later input fails instead of vanishing.
                        ssh_channel_close(channel_);
                    } else if (got < 0 || !connected) {
                        std::string detail = ssh_get_error(session_);
                        why = "the connection was lost" + (detail.empty() ? std::string() : ": " + detail);
                        ended = true;
                    }
                }
            }
            if (got > 0) onBlock(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            if (ended || got <= 0 || holding()) break;
        }
        if (ended) break;
    }
    {
        std::lock_guard lock(endMu_);
        endReason_ = why.empty() ? "the output ended" : why;
    }
    if (onEnd) onEnd(why);
}

} // namespace tarnel::ssh

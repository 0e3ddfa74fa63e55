/*
 * Relays a single connection on a thread of its own, started by the constructor, which also picks
 * the port. That thread copies bytes both ways until an end closes, a transfer fails or the
 * destructor stops it. The owner steers it only through the atomics cut_ and stopping_.
 */
#pragma once
// A TCP relay on 127.0.0.1 between a client and a server port that can stop
// forwarding at any moment while keeping both sockets open: a network cut as
// the two ends see it.

#include "support/local_server.h"

#include <poll.h>

#include <atomic>
#include <thread>

namespace tarnel::testing {

class TcpRelay {
public:
    explicit TcpRelay(int targetPort) : target_(targetPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The address was bound with port 0, so the system chose a free one; it is read back here.
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(listener_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~TcpRelay()
    {
        // The flag ends the copy loop and the shutdown wakes a thread still blocked in accept().
        // Descriptors are closed only after the join, so the thread cannot use a number that has
        // been given out again.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }

    int port() const { return port_; }
    // From now on nothing passes in either direction; the sockets stay open.
    void cut() { cut_ = true; }

private:
    void run()
    {
        // Accepts once: later clients are not served.
        int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(target_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        fds_[0] = client;
        fds_[1] = server;
        char buf[65536];
        while (!stopping_) {
            // Data is left unread in the sockets and neither is closed, so no end is told. Nothing
            // clears cut_ again.
            if (cut_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            // The 50 ms limit lets the loop notice either flag on an idle connection.
            if (::poll(p, 2, 50) <= 0) continue;
            // Tests cut_ again so that a cut made during the first direction also stops the
            // second.
            for (int i = 0; i < 2 && !cut_; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0) return;
                // Index 1 - i is the opposite end: from client (0) to server (1) and back.
                if (::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
            }
        }
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    int fds_[2] = {-1, -1};
    std::atomic<bool> cut_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace tarnel::testing

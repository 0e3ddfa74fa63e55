#pragma once
// The transfers' own SFTP client, on a new channel of an open shell session's
// connection. libssh's SFTP (SFTPClient) sends a request and waits for its
// answer in one hold of the session's lock, so requests go one at a time.
// Here a request is sent and the lock let go: any number of requests, from any
// number of threads, are on their way at once, and each caller waits for its
// own answer without the lock. Uploads keep many writes in flight, and a
// folder of small files moves several files at a time.
//
// Whoever waits reads the channel for everybody, one thread at a time, and
// files each answer under its request's id. The reader sleeps in poll() on
// the socket and an eventfd the session signals when someone else (the
// shell's reader, another channel) took bytes from the socket, so no answer
// waits for a timer.

#include "base/error.h"
#include "base/mutex.h"
#include "sftp/sftp_packet.h"
#include "ssh/libssh_handles.h"
#include "ssh/ssh_session.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnel::sftp {

class SFTPPipeline {
public:
    using Id = std::uint32_t;
    using Fields = std::function<void(packet::Builder&)>;
    struct Answer {
        packet::Type type;
        std::string body; // the fields after the id
    };

    // Starts the SFTP subsystem on a new channel and agrees on version 3.
    static Result<std::shared_ptr<SFTPPipeline>> Open(std::shared_ptr<ssh::SSHSession> session);
    ~SFTPPipeline(); // closes
    SFTPPipeline(const SFTPPipeline&) = delete;
    SFTPPipeline& operator=(const SFTPPipeline&) = delete;

    // Frees the channel; every waiting and later call fails. Safe to repeat.
    void Close() EXCLUDES(mu_);

    // Sends one request at once; its answer is kept for Wait.
    Result<Id> Send(packet::Type type, const Fields& fields) EXCLUDES(mu_);
    // Several requests in one hold of the session's lock, in this order.
    Result<std::vector<Id>> SendAll(const std::vector<std::pair<packet::Type, Fields>>& requests) EXCLUDES(mu_);
    Result<Answer> Wait(Id id) EXCLUDES(mu_);
    // Nobody waits for id: its answer is dropped when it comes.
    void Forget(Id id) EXCLUDES(mu_);
    Result<Answer> Call(packet::Type type, const Fields& fields) EXCLUDES(mu_);
    // Waits for a Status answer and fails unless it says Ok.
    Status Expect(Id id) EXCLUDES(mu_);
    // Closes a handle without waiting for the server's answer.
    void CloseHandle(const std::string& handle) EXCLUDES(mu_);

    // The server renames over an existing entry (OpenSSH's posix-rename).
    bool posixRename() const { return posixRename_; }

    // The largest answer taken: a Data answer of the largest read (256 KiB,
    // the server's own limit) with room to spare.
    static constexpr std::size_t kMaxAnswer = 512 * 1024;

private:
    SFTPPipeline(std::shared_ptr<ssh::SSHSession> session, ssh::ChannelHandle channel);

    // Takes what libssh holds for the channel and files the whole answers.
    // Called by one waiter at a time (reading_), without mu_.
    Status readAnswers() EXCLUDES(mu_);
    // Sleeps until the socket or the session's signal says there may be more.
    void sleepForData();
    Status sendBytes(const std::string& bytes);
    void fail(const std::string& why) EXCLUDES(mu_);

    const std::shared_ptr<ssh::SSHSession> session_;
    // Used only under the session's lock, inside withSession; whoever sets
    // closed_ first frees it.
    ssh::ChannelHandle channel_;
    std::atomic<bool> closed_{false};
    bool posixRename_ = false;
    const int signalFd_; // the session's listener eventfd

    Mutex mu_;
    std::condition_variable answered_;
    Id nextId_ GUARDED_BY(mu_) = 1;
    std::string inbox_ GUARDED_BY(mu_); // bytes read that are not a whole answer yet
    std::unordered_map<Id, Answer> answers_ GUARDED_BY(mu_);
    std::unordered_set<Id> forgotten_ GUARDED_BY(mu_);
    bool reading_ GUARDED_BY(mu_) = false;
    std::string failure_ GUARDED_BY(mu_); // once set, every wait fails with it
};

} // namespace tarnel::sftp

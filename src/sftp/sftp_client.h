#pragma once
// An SFTP client over the SSH connection of an open shell session (a second
// channel running the "sftp" subsystem; no second login). The libssh session
// is shared with the shell, so every libssh call here runs through
// SSHSession::withSession: the session's lock is taken for one request (or a
// short burst of sends) and released before the next, so terminal output
// keeps flowing during a long transfer. Several threads may use one client at
// once; their requests interleave request by request.

#include "base/error.h"
#include "ssh/ssh_session.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct sftp_session_struct;
struct sftp_file_struct;

namespace tarnel::sftp {

class SFTPFile;

// What the server reports about one entry.
struct RemoteAttributes {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t mode = 0; // type and permission bits, as the server sent them
    bool isDir = false;
    std::int64_t modTime = 0; // seconds since 1970, UTC
};

// How much of one directory listing a client holds before it gives up
// rather than exhaust memory: a server decides how long a listing is.
struct ListingLimits {
    std::size_t entries = 1'000'000;
    // Names, long names and attributes together.
    std::size_t bytes = 64 * 1024 * 1024;
};

class SFTPClient : public std::enable_shared_from_this<SFTPClient> {
public:
    // Starts the SFTP subsystem on a new channel of session's connection.
    static Result<std::shared_ptr<SFTPClient>> Open(std::shared_ptr<ssh::SSHSession> session, ListingLimits limits = {});

    ~SFTPClient(); // closes
    SFTPClient(const SFTPClient&) = delete;
    SFTPClient& operator=(const SFTPClient&) = delete;

    // Frees the SFTP channel. Later requests fail; files still open fail too.
    // Safe to call more than once, and after the SSH connection is gone.
    void Close();

    // The error texts below are the inner ones; callers put the operation and
    // path in front.

    // The whole directory, "." and ".." left out, in the server's order.
    // Fails once the listing passes the client's limits.
    Result<std::vector<RemoteAttributes>> ReadDir(const std::string& path);
    // Follows symbolic links.
    Result<RemoteAttributes> Stat(const std::string& path);
    // The entry itself: a symbolic link is reported as a link.
    Result<RemoteAttributes> Lstat(const std::string& path);
    Result<std::unique_ptr<SFTPFile>> OpenForReading(const std::string& path);
    // Opens for reading and writing, creating the file or truncating it.
    Result<std::unique_ptr<SFTPFile>> Create(const std::string& path);
    Status Mkdir(const std::string& path);
    Status Remove(const std::string& path);
    Status RemoveDirectory(const std::string& path);
    Status Rename(const std::string& from, const std::string& to);

    // What one entry counts toward ListingLimits::bytes beside its names:
    // the attributes as the protocol sends them (flags, size, owner, group,
    // permissions, times).
    static constexpr std::size_t kAttributeBytes = 32;

private:
    friend class SFTPFile;

    SFTPClient(std::shared_ptr<ssh::SSHSession> session, ssh::SftpHandle sftp, ListingLimits limits);

    // Runs f(sftp) with the SSH session's lock held and returns its result;
    // fails without running f once the client or the connection is closed.
    template <typename T, typename F>
    Result<T> call(F&& f);

    Result<std::unique_ptr<SFTPFile>> open(const std::string& path, int flags, unsigned mode);
    // One request whose libssh call returns SSH_OK on success.
    Status request(const std::function<int(sftp_session_struct*)>& f);

    // Called under the lock: clears the last server status before a request,
    // and turns a failed request into an error text (the server's status
    // message and code, or libssh's text for a transport failure).
    static void beginRequest(sftp_session_struct* sftp);
    static Error requestError(sftp_session_struct* sftp);

    const std::shared_ptr<ssh::SSHSession> session_;
    const ListingLimits limits_;
    // Used only under the SSH session's lock (or, once the connection is
    // gone, by Close alone: nothing else touches it then). Whoever sets
    // closed_ first frees it, so two Close calls cannot both.
    ssh::SftpHandle sftp_;
    std::atomic<bool> closed_{false};
};

template <typename T, typename F>
Result<T> SFTPClient::call(F&& f)
{
    return session_->withSession(
        [&](ssh_session_struct*) -> Result<T> {
            sftp_session_struct* sftp = sftp_.get();
            if (closed_ || !sftp) return Error("the SFTP client is closed");
            beginRequest(sftp);
            return f(sftp);
        },
        Result<T>(Error("the SSH connection is closed")));
}

} // namespace tarnel::sftp

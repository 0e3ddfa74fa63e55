#pragma once
// One open remote file of an SFTPClient. Reads are pipelined: up to
// kRequestsInFlight requests of kChunkSize bytes are outstanding at once,
// each sent and each collected under its own hold of the SSH session's lock.
// Chunks stay at 64 KiB because OpenSSH's server caps a message at 256 KiB and
// silently answers larger reads short.

#include "base/error.h"
#include "ssh/libssh_handles.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tarnel::sftp {

class SFTPClient;

class SFTPFile {
public:
    static constexpr std::uint32_t kChunkSize = 64 * 1024;
    static constexpr std::size_t kRequestsInFlight = 16;

    // Receives the file's bytes in order; a failure stops the read.
    using Sink = std::function<Status(std::string_view)>;

    SFTPFile(std::shared_ptr<SFTPClient> client, ssh::SftpFileHandle file);
    ~SFTPFile(); // closes
    SFTPFile(const SFTPFile&) = delete;
    SFTPFile& operator=(const SFTPFile&) = delete;

    // Reads from offset 0 to the end of the file. sizeHint (the size a stat
    // reported) only bounds how far ahead requests are sent; the end is where
    // the server says it is. Short answers are asked again for the rest.
    Status ReadAll(const Sink& sink, std::uint64_t sizeHint) { return ReadFrom(0, sink, sizeHint); }
    // The same from offset on (a resumed download); sizeHint is still the
    // size of the whole file.
    Status ReadFrom(std::uint64_t offset, const Sink& sink, std::uint64_t sizeHint);
    // Writes all of data from offset 0, in chunks of at most kChunkSize.
    Status WriteAll(std::string_view data) { return WriteAt(0, data); }
    // Writes all of data from offset on.
    Status WriteAt(std::uint64_t offset, std::string_view data);
    // Closes the handle, ignoring the server's answer. Safe to repeat.
    void Close();

private:
    const std::shared_ptr<SFTPClient> client_;
    // Used only under the SSH session's lock, through client_->call.
    ssh::SftpFileHandle file_;
};

} // namespace tarnel::sftp

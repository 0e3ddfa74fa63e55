#pragma once
// One side of a transfer: this computer's disk (plain POSIX, links never
// followed) or the server through an SFTP client. The copy is written once
// against this interface, so both directions behave alike.

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::sftp {

class SFTPPipeline;

struct EndpointEntry {
    enum class Kind { File, Dir, Link, Other };
    Kind kind = Kind::Other;
    std::uint64_t size = 0;
    std::uint32_t mode = 0; // permission bits
    std::int64_t modTime = 0;
};

struct ListedEntry {
    std::string name;
    EndpointEntry entry; // the entry itself, links not followed
};

// One file being written, by one thread.
class EndpointWriter {
public:
    virtual ~EndpointWriter() = default;
    // May return before the bytes are written; a failure shows by the next
    // call at the latest.
    virtual Status write(std::uint64_t offset, std::string_view data) = 0;
    // Gives the file its mode and time, closes it and says how long it is
    // after all the writes.
    virtual Result<std::uint64_t> finish(std::uint32_t mode, std::int64_t modTime) = 0;
};

// Serves several threads at once.
class Endpoint {
public:
    using Sink = std::function<Status(std::string_view)>;
    virtual ~Endpoint() = default;

    virtual bool local() const = 0;
    // The entry itself; nothing when it does not exist.
    virtual Result<std::optional<EndpointEntry>> lstat(const std::string& path) = 0;
    // Every entry but "." and "..", in no particular order.
    virtual Result<std::vector<ListedEntry>> list(const std::string& dir) = 0;
    virtual Result<std::string> readLink(const std::string& path) = 0;
    virtual Status makeDir(const std::string& path) = 0;
    virtual Status makeLink(const std::string& target, const std::string& path) = 0;
    virtual Status remove(const std::string& path) = 0;
    // Replaces what is at to.
    virtual Status rename(const std::string& from, const std::string& to) = 0;
    virtual Status setAttributes(const std::string& path, std::uint32_t mode, std::int64_t modTime) = 0;
    // Hands the bytes from offset to the end to sink in chunks of at most 64 KiB.
    virtual Status read(const std::string& path, std::uint64_t offset, std::uint64_t size, const Sink& sink) = 0;
    // truncate false keeps the bytes already there (a resume).
    virtual Result<std::unique_ptr<EndpointWriter>> create(const std::string& path, bool truncate) = 0;
};

std::unique_ptr<Endpoint> localEndpoint();
std::unique_ptr<Endpoint> remoteEndpoint(std::shared_ptr<SFTPPipeline> pipeline);

} // namespace tarnel::sftp

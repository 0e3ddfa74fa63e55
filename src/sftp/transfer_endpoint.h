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

class SFTPClient;

struct EndpointEntry {
    enum class Kind { File, Dir, Link, Other };
    Kind kind = Kind::Other;
    std::uint64_t size = 0;
    std::uint32_t mode = 0; // permission bits
    std::int64_t modTime = 0;
};

class EndpointWriter {
public:
    virtual ~EndpointWriter() = default;
    virtual Status write(std::uint64_t offset, std::string_view data) = 0;
    // Gives the file its mode and time and closes it.
    virtual Status finish(std::uint32_t mode, std::int64_t modTime) = 0;
};

class Endpoint {
public:
    using Sink = std::function<Status(std::string_view)>;
    virtual ~Endpoint() = default;

    virtual bool local() const = 0;
    // The entry itself; nothing when it does not exist.
    virtual Result<std::optional<EndpointEntry>> lstat(const std::string& path) = 0;
    virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;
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
std::unique_ptr<Endpoint> remoteEndpoint(std::shared_ptr<SFTPClient> client);

} // namespace tarnel::sftp

#pragma once
// The SFTP protocol's messages (version 3, as OpenSSH's server speaks it):
// building requests and reading answers, every length checked against what
// is left of the packet.

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::sftp::packet {

enum Type : std::uint8_t {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Read = 5,
    Write = 6,
    Lstat = 7,
    Fstat = 8,
    Setstat = 9,
    Fsetstat = 10,
    Opendir = 11,
    Readdir = 12,
    Remove = 13,
    Mkdir = 14,
    Rmdir = 15,
    Rename = 18,
    Readlink = 19,
    Symlink = 20,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
};

// Status codes.
enum Code : std::uint32_t { Ok = 0, Eof = 1, NoSuchFile = 2, PermissionDenied = 3, Failure = 4, OpUnsupported = 8 };

// Open flags.
inline constexpr std::uint32_t kRead = 0x01, kWrite = 0x02, kCreate = 0x08, kTruncate = 0x10;

struct Attributes {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> permissions; // type and permission bits
    std::optional<std::uint32_t> modTime;     // seconds since 1970; the protocol's times are 32-bit
    std::optional<std::uint32_t> accessTime;
};

struct NameEntry {
    std::string name;
    Attributes attributes;
};

// One request, without its length: type, id, then the fields appended.
class Builder {
public:
    Builder(Type type, std::uint32_t id);
    Builder& u32(std::uint32_t v);
    Builder& u64(std::uint64_t v);
    Builder& string(std::string_view s);
    Builder& attributes(const Attributes& a);
    // The whole packet, its length in front.
    std::string finish();

private:
    std::string bytes_;
};

// Reads the fields of one answer in order; every read fails past the end.
class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}
    Result<std::uint32_t> u32();
    Result<std::uint64_t> u64();
    Result<std::string_view> string();
    Result<Attributes> attributes();
    bool empty() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// A Status answer's code and message.
struct StatusReply {
    std::uint32_t code = Ok;
    std::string message;
};
Result<StatusReply> readStatus(std::string_view body);
// The entries of a Name answer; each entry's size counted in bytes.
Result<std::vector<NameEntry>> readNames(std::string_view body, std::size_t& bytes);

// "No such file (SSH_FX_NO_SUCH_FILE)": the server's words with the code's name.
std::string statusText(const StatusReply& status);
// A Status answer's body as an error, in those words.
Error statusError(std::string_view body);
// An answer of another type than the request calls for.
Error wrongKind();

} // namespace tarnel::sftp::packet

/*
 * Turns SFTP requests into bytes and the server's answers back into values, numbers with their
 * highest byte first. A Builder appends fields in call order behind four placeholder bytes, which
 * finish overwrites with the length. A Reader goes the other way, taking fields off the front of a
 * view, so they must be read in the order they were sent. A read past the end gives an error,
 * which TRY hands up through the composite readers to the caller.
 */
#include "sftp/sftp_packet.h"

namespace tarnel::sftp::packet {
namespace {

constexpr std::uint32_t kAttrSize = 0x1, kAttrOwner = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                        kAttrExtended = 0x80000000;

void putU32(std::string& out, std::uint32_t v)
{
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 4);
}

Error truncated() { return Error("the server sent a truncated SFTP answer"); }

const char* codeName(std::uint32_t code)
{
    static constexpr const char* names[] = {"SSH_FX_OK", "SSH_FX_EOF", "SSH_FX_NO_SUCH_FILE", "SSH_FX_PERMISSION_DENIED",
        "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE", "SSH_FX_NO_CONNECTION", "SSH_FX_CONNECTION_LOST",
        "SSH_FX_OP_UNSUPPORTED"};
    // The table is indexed by code, so 3 gives SSH_FX_PERMISSION_DENIED; 9 is past its end and
    // gives null, which statusText replaces with the number.
    return code < std::size(names) ? names[code] : nullptr;
}

} // namespace

Builder::Builder(Type type, std::uint32_t id)
{
    bytes_.assign(4, '\0'); // the length, written by finish
    bytes_.push_back(static_cast<char>(type));
    if (type != Init) putU32(bytes_, id); // Init carries the version where others carry an id
}

Builder& Builder::u32(std::uint32_t v)
{
    putU32(bytes_, v);
    return *this;
}

Builder& Builder::u64(std::uint64_t v)
{
    putU32(bytes_, static_cast<std::uint32_t>(v >> 32));
    putU32(bytes_, static_cast<std::uint32_t>(v));
    return *this;
}

Builder& Builder::string(std::string_view s)
{
    putU32(bytes_, static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
}

Builder& Builder::attributes(const Attributes& a)
{
    std::uint32_t flags = (a.size ? kAttrSize : 0) | (a.permissions ? kAttrPermissions : 0) |
                          (a.modTime ? kAttrTimes : 0);
    u32(flags);
    if (a.size) u64(*a.size);
    if (a.permissions) u32(*a.permissions);
    // One flag covers both times, so the modification time stands in for a missing access time; an
    // access time alone is not sent.
    if (a.modTime) u32(a.accessTime.value_or(*a.modTime)).u32(*a.modTime);
    return *this;
}

std::string Builder::finish()
{
    std::string length;
    // The length leaves out its own four bytes: Init with one u32 is 9 bytes long and says 5.
    putU32(length, static_cast<std::uint32_t>(bytes_.size() - 4));
    bytes_.replace(0, 4, length);
    // Moves the bytes out, so a Builder is good for one packet.
    return std::move(bytes_);
}

Result<std::uint32_t> Reader::u32()
{
    if (rest_.size() < 4) return truncated();
    // Without the step through unsigned char, a byte of 0x80 or more could sign-extend and
    // overwrite the higher bytes.
    auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(rest_[i])); };
    std::uint32_t v = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    rest_.remove_prefix(4);
    return v;
}

Result<std::uint64_t> Reader::u64()
{
    std::uint64_t high = TRY(u32());
    std::uint64_t low = TRY(u32());
    return high << 32 | low;
}

// The view points into the packet's own bytes and must not outlive them.
Result<std::string_view> Reader::string()
{
    std::uint32_t length = TRY(u32());
    if (rest_.size() < length) return truncated();
    std::string_view s = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return s;
}

Result<Attributes> Reader::attributes()
{
    Attributes a;
    std::uint32_t flags = TRY(u32());
    if (flags & kAttrSize) a.size = TRY(u64());
    // Unused, but still read so that the next field starts at the right place.
    if (flags & kAttrOwner) TRY(u64()); // owner and group, two numbers
    if (flags & kAttrPermissions) a.permissions = TRY(u32());
    if (flags & kAttrTimes) {
        a.accessTime = TRY(u32());
        a.modTime = TRY(u32());
    }
    if (flags & kAttrExtended) {
        // A huge count cannot keep the loop going: each pair takes at least 8 bytes or fails.
        std::uint32_t count = TRY(u32());
        for (std::uint32_t i = 0; i < count; ++i) {
            (void)TRY(string());
            (void)TRY(string());
        }
    }
    return a;
}

Result<StatusReply> readStatus(std::string_view body)
{
    Reader r(body);
    StatusReply s;
    s.code = TRY(r.u32());
    // Servers of version 3 may leave the message out.
    if (!r.empty()) s.message = std::string(TRY(r.string()));
    return s;
}

Result<std::vector<NameEntry>> readNames(std::string_view body, std::size_t& bytes)
{
    Reader r(body);
    std::uint32_t count = TRY(r.u32());
    std::vector<NameEntry> entries;
    // Each entry takes at least 12 bytes, so a count the packet cannot hold is a lie.
    if (count > body.size() / 12) return truncated();
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry e;
        e.name = std::string(TRY(r.string()));
        std::string_view longName = TRY(r.string());
        e.attributes = TRY(r.attributes());
        // Adds to the caller's total without resetting it, so one counter can span several
        // answers; the long name counts although it is dropped.
        bytes += e.name.size() + longName.size();
        entries.push_back(std::move(e));
    }
    return entries;
}

std::string statusText(const StatusReply& status)
{
    std::string text = status.message.empty() ? "request failed" : status.message;
    const char* name = codeName(status.code);
    // Code 4 without a message reads "request failed (SSH_FX_FAILURE)"; code 9 ends in "(status
    // 9)".
    return text + " (" + (name ? std::string(name) : "status " + std::to_string(status.code)) + ")";
}

Error statusError(std::string_view body)
{
    auto status = readStatus(body);
    if (!status.ok()) return std::move(status).error();
    return Error(statusText(*status));
}

Error wrongKind() { return Error("the server answered with the wrong kind of SFTP message"); }

} // namespace tarnel::sftp::packet

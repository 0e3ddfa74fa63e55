/*
 * Gives a transfer one interface to two file systems: the local disk through POSIX calls, and a
 * server through SFTP requests on a shared pipeline. Reading pushes a file's bytes in order into a
 * sink. Writing goes through a writer that takes bytes at given offsets and must be ended with
 * finish, which sets mode and time and returns the length the file then has. A writer dropped
 * before finish closes its file and sets neither. The remote side keeps several requests in
 * flight, so its work is mostly about matching answers to requests and leaving none unaccounted
 * for on an early exit.
 */
#include "sftp/transfer_endpoint.h"

#include "sftp/sftp_client.h"
#include "sftp/sftp_file.h"
#include "sftp/sftp_pipeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>

namespace tarnel::sftp {
namespace {

Error posixError(int code) { return Error(std::strerror(code)); }

// Only the type bits of the mode decide. A mode of 0, which entryOf uses when a server sends no
// permissions, matches no case and becomes Other.
EndpointEntry::Kind kindOf(std::uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return EndpointEntry::Kind::File;
    case S_IFDIR: return EndpointEntry::Kind::Dir;
    case S_IFLNK: return EndpointEntry::Kind::Link;
    default: return EndpointEntry::Kind::Other;
    }
}

// Sole owner of a descriptor, closed on every way out of a scope. It cannot be copied, since two
// owners would close the same number twice, the second time perhaps hitting a file opened
// meanwhile.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Can be called again: after the first call fd_ is -1 and the result is 0. The descriptor is
    // given up even if ::close fails, and errno is left as ::close set it, which
    // LocalWriter::finish relies on.
    int close()
    {
        int r = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// Writes by position, not at a file cursor, so the caller's offset alone decides where bytes land
// and a file begun earlier can be continued.
class LocalWriter : public EndpointWriter {
public:
    explicit LocalWriter(int fd) : fd_(fd) {}
    Status write(std::uint64_t offset, std::string_view data) override
    {
        while (!data.empty()) {
            // May write less than asked. If 600 of 1000 bytes go in, the loop comes round with the
            // last 400 and an offset 600 higher.
            ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return posixError(errno);
            }
            data.remove_prefix(static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        return ok();
    }
    Result<std::uint64_t> finish(std::uint32_t mode, std::int64_t modTime) override
    {
        // Only the permission, setuid, setgid and sticky bits are passed on. Mode and time come
        // after the last write, because a later write would move the modification time again.
        if (::fchmod(fd_.get(), mode & 07777) != 0) return posixError(errno);
        // The first element is the access time, the second the modification time, in whole
        // seconds.
        timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(modTime), 0}};
        if (::futimens(fd_.get(), times) != 0) return posixError(errno);
        struct stat st{};
        // Taken while the descriptor is still open, so the length is that of the file written,
        // whatever its path names by now.
        if (::fstat(fd_.get(), &st) != 0) return posixError(errno);
        // Some file systems, NFS among them, report a failed write only at close, so this result
        // counts as much as that of a write.
        if (fd_.close() != 0) return posixError(errno);
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    Fd fd_;
};

class LocalEndpoint : public Endpoint {
public:
    bool local() const override { return true; }

    // Has three outcomes: an entry, an empty optional when nothing is at the path, or an error
    // when that could not be found out. A link is described itself, not what it points to.
    Result<std::optional<EndpointEntry>> lstat(const std::string& path) override
    {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return std::optional<EndpointEntry>();
            return posixError(errno);
        }
        EndpointEntry e;
        e.kind = kindOf(st.st_mode);
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.mode = st.st_mode & 07777;
        // The fraction of a second is dropped; finish and setAttributes write whole seconds too.
        e.modTime = st.st_mtim.tv_sec;
        return std::optional<EndpointEntry>(e);
    }

    // Collects the names first and looks each one up after the directory is closed. One failed
    // lookup fails the whole listing, except for an entry that has vanished.
    Result<std::vector<ListedEntry>> list(const std::string& dir) override
    {
        // O_NOFOLLOW makes the open fail if the last part of the path is a link, so a listing does
        // not wander out of the tree through one.
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return posixError(errno);
        // On success the stream owns fd and closedir closes it; on failure it is still ours to
        // close.
        DIR* d = ::fdopendir(fd);
        if (!d) {
            int code = errno;
            ::close(fd);
            return posixError(code);
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it has to be zero beforehand.
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        // Saved before closedir, which may change errno.
        int code = errno;
        ::closedir(d);
        if (code != 0) return posixError(code);
        std::vector<ListedEntry> entries;
        for (auto& name : names) {
            auto entry = TRY(lstat(dir + "/" + name));
            if (entry) entries.push_back({std::move(name), *entry}); // gone meanwhile: left out
        }
        return entries;
    }

    Result<std::string> readLink(const std::string& path) override
    {
        std::string target(4096, '\0');
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return posixError(errno);
            // readlink cuts a long target off without saying so. Only a result shorter than the
            // buffer is sure to be whole: a target of exactly 4096 bytes fills it, and is read
            // again with 8192.
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                return target;
            }
            target.resize(target.size() * 2);
        }
    }

    Status makeDir(const std::string& path) override
    {
        // Private until its own mode is set once its contents are in.
        if (::mkdir(path.c_str(), 0700) != 0) return posixError(errno);
        return ok();
    }
    Status makeLink(const std::string& target, const std::string& path) override
    {
        if (::symlink(target.c_str(), path.c_str()) != 0) return posixError(errno);
        return ok();
    }
    // Removes a link itself, not what it points to.
    Status remove(const std::string& path) override
    {
        if (::unlink(path.c_str()) != 0) return posixError(errno);
        return ok();
    }
    // Replaces an existing target in one step, so the name refers to either the old file or the
    // new one at any moment.
    Status rename(const std::string& from, const std::string& to) override
    {
        if (::rename(from.c_str(), to.c_str()) != 0) return posixError(errno);
        return ok();
    }
    Status setAttributes(const std::string& path, std::uint32_t mode, std::int64_t modTime) override
    {
        if (::fchmodat(AT_FDCWD, path.c_str(), mode & 07777, 0) != 0) return posixError(errno);
        timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(modTime), 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return posixError(errno);
        return ok();
    }

    // The expected size is ignored here: reading goes on from offset until the end of the file,
    // wherever that is by now.
    Status read(const std::string& path, std::uint64_t offset, std::uint64_t, const Sink& sink) override
    {
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return posixError(errno);
        // One buffer serves every round, so the sink must be done with its bytes when it returns.
        std::vector<char> buffer(SFTPFile::kChunkSize);
        for (;;) {
            ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return posixError(errno);
            }
            if (n == 0) return ok();
            // An error from the sink ends the read and becomes its result.
            TRY_STATUS(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
            offset += static_cast<std::uint64_t>(n);
        }
    }

    // Without truncate the bytes already in the file stay, as continuing a part file needs. The
    // mode 0600 applies only to a file created here; finish sets the final one.
    Result<std::unique_ptr<EndpointWriter>> create(const std::string& path, bool truncate) override
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
        if (fd < 0) return posixError(errno);
        return std::unique_ptr<EndpointWriter>(new LocalWriter(fd));
    }
};

using packet::Builder;
using Answer = SFTPPipeline::Answer;

// Reads in flight per file.
constexpr std::size_t kReadsInFlight = 8;

// A status that cannot be parsed counts as no match, so callers go on to their general branch for
// status answers.
bool isStatus(const Answer& a, std::uint32_t code)
{
    if (a.type != packet::Status) return false;
    auto status = packet::readStatus(a.body);
    return status.ok() && status->code == code;
}

// For answers to Open and Opendir. A status in place of a handle means the open was refused, and
// any other type breaks the protocol. The handle is returned as its own string, so it outlives the
// answer.
Result<std::string> handleOf(const Answer& a)
{
    if (a.type == packet::Status) return packet::statusError(a.body);
    if (a.type != packet::Handle) return packet::wrongKind();
    packet::Reader r(a.body);
    return std::string(TRY(r.string()));
}

// Attributes are optional in the protocol, and missing ones become zero. A mode of 0100644 gives a
// File with mode 0644.
EndpointEntry entryOf(const packet::Attributes& a)
{
    EndpointEntry e;
    std::uint32_t mode = a.permissions.value_or(0);
    e.kind = kindOf(mode);
    e.size = a.size.value_or(0);
    e.mode = mode & 07777;
    e.modTime = a.modTime.value_or(0);
    return e;
}

packet::Attributes modeAndTime(std::uint32_t mode, std::int64_t modTime)
{
    packet::Attributes a;
    a.permissions = mode & 07777;
    // The protocol's times are 32-bit and unsigned.
    a.modTime = static_cast<std::uint32_t>(std::clamp<std::int64_t>(modTime, 0, UINT32_MAX));
    return a;
}

// Writes stay in flight up to kWritesInFlight; the answers are collected
// as the window moves on, and all of them by finish.
class RemoteWriter : public EndpointWriter {
public:
    // Bounds the unanswered data to this many chunks per file: the 33rd chunk waits for the answer
    // to the first.
    static constexpr std::size_t kWritesInFlight = 32;

    RemoteWriter(std::shared_ptr<SFTPPipeline> pipeline, std::string handle)
        : pipeline_(std::move(pipeline)), handle_(std::move(handle))
    {
    }
    // Does its work only when finish was not called, as after a failed copy: the outstanding
    // answers are given up and the handle is closed, so the server does not keep it open for the
    // rest of the connection.
    ~RemoteWriter() override
    {
        if (handle_.empty()) return;
        for (auto id : inFlight_) pipeline_->Forget(id);
        pipeline_->CloseHandle(handle_);
    }

    // Success means the chunks were sent, not that the server has stored them. An error may belong
    // to an earlier chunk, and the last answers come in only during finish, so a file counts as
    // written only once finish succeeds.
    Status write(std::uint64_t offset, std::string_view data) override
    {
        while (!data.empty()) {
            while (inFlight_.size() >= kWritesInFlight) TRY_STATUS(settleOldest());
            std::string_view chunk = data.substr(0, SFTPFile::kChunkSize);
            auto id = TRY(pipeline_->Send(packet::Write, [&](Builder& b) { b.string(handle_).u64(offset).string(chunk); }));
            inFlight_.push_back(id);
            offset += chunk.size();
            data.remove_prefix(chunk.size());
        }
        return ok();
    }

    Result<std::uint64_t> finish(std::uint32_t mode, std::int64_t modTime) override
    {
        // The server takes a handle's requests in order: the length, the
        // mode and time and the close go at once behind the last write.
        std::string handle = std::exchange(handle_, std::string());
        // The length is asked for behind the writes, so it includes them all. The writes may still
        // be unanswered at this point, which saves waiting for them before the close.
        auto sent = pipeline_->SendAll({
            {packet::Fstat, [&](Builder& b) { b.string(handle); }},
            {packet::Fsetstat, [&](Builder& b) { b.string(handle).attributes(modeAndTime(mode, modTime)); }},
            {packet::Close, [&](Builder& b) { b.string(handle); }},
        });
        // If the requests could not be sent, each of the three gets the same error, and the code
        // below still collects the answers to the writes.
        auto idAt = [&](std::size_t i) -> Result<SFTPPipeline::Id> {
            if (!sent.ok()) return sent.error();
            return (*sent)[i];
        };
        auto length = idAt(0), attributes = idAt(1), close = idAt(2);
        // Keeps the first failure only. Later answers are still collected after it, so that none
        // is left waiting in the pipeline.
        Status failure;
        while (!inFlight_.empty())
            if (Status st = settleOldest(); !st.ok() && failure.ok()) failure = st;
        // Stands unless an answer replaces it, which covers a server that sends attributes without
        // a size.
        Result<std::uint64_t> size = Error("the server did not say how long the file is");
        if (length.ok()) {
            auto a = pipeline_->Wait(*length);
            if (!a.ok()) size = std::move(a).error();
            else if (a->type == packet::Status) size = packet::statusError(a->body);
            else if (a->type != packet::Attrs) size = packet::wrongKind();
            else if (auto attrs = packet::Reader(a->body).attributes(); !attrs.ok()) size = std::move(attrs).error();
            else if (attrs->size) size = *attrs->size;
        }
        for (auto* sent : {&attributes, &close}) {
            if (!sent->ok()) {
                if (failure.ok()) failure = sent->error();
            } else if (Status st = pipeline_->Expect(**sent); !st.ok() && failure.ok()) {
                failure = st;
            }
        }
        // A failed write, attribute change or close comes before the length, even if the length
        // was read well.
        TRY_STATUS(failure);
        return size;
    }

private:
    Status settleOldest()
    {
        auto id = inFlight_.front();
        // Removed before the wait, so an id whose answer was an error is not given up again by the
        // destructor.
        inFlight_.pop_front();
        return pipeline_->Expect(id);
    }

    // Shared, so a writer keeps the pipeline alive even if its endpoint goes first.
    std::shared_ptr<SFTPPipeline> pipeline_;
    std::string handle_; // empty once closed
    std::deque<SFTPPipeline::Id> inFlight_;
};

class RemoteEndpoint : public Endpoint {
public:
    explicit RemoteEndpoint(std::shared_ptr<SFTPPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
    bool local() const override { return false; }

    // Gives the same three outcomes as the local one: NoSuchFile becomes the empty optional, any
    // other status an error.
    Result<std::optional<EndpointEntry>> lstat(const std::string& path) override
    {
        Answer a = TRY(pipeline_->Call(packet::Lstat, [&](Builder& b) { b.string(path); }));
        if (isStatus(a, packet::NoSuchFile)) return std::optional<EndpointEntry>();
        if (a.type == packet::Status) return packet::statusError(a.body);
        if (a.type != packet::Attrs) return packet::wrongKind();
        return std::optional<EndpointEntry>(entryOf(TRY(packet::Reader(a.body).attributes())));
    }

    Result<std::vector<ListedEntry>> list(const std::string& dir) override
    {
        std::string handle = TRY(handleOf(TRY(pipeline_->Call(packet::Opendir, [&](Builder& b) { b.string(dir); }))));
        // Held as a Result rather than unwrapped, so the handle is closed after a failed listing
        // too.
        Result<std::vector<ListedEntry>> listed = readAll(handle);
        pipeline_->CloseHandle(handle);
        return listed;
    }

    Result<std::string> readLink(const std::string& path) override
    {
        Answer a = TRY(pipeline_->Call(packet::Readlink, [&](Builder& b) { b.string(path); }));
        if (a.type == packet::Status) return packet::statusError(a.body);
        if (a.type != packet::Name) return packet::wrongKind();
        // readNames needs a running count; a single name has no use for it.
        std::size_t bytes = 0;
        auto names = TRY(packet::readNames(a.body, bytes));
        // The protocol answers Readlink with exactly one name; none or several are refused.
        if (names.size() != 1) return packet::wrongKind();
        return std::move(names[0].name);
    }

    Status makeDir(const std::string& path) override
    {
        return expect(packet::Mkdir, [&](Builder& b) { b.string(path).attributes({}); });
    }
    Status makeLink(const std::string& target, const std::string& path) override
    {
        // OpenSSH's server takes the two paths the other way round from the
        // protocol's draft; every client follows it.
        return expect(packet::Symlink, [&](Builder& b) { b.string(target).string(path); });
    }
    Status remove(const std::string& path) override
    {
        return expect(packet::Remove, [&](Builder& b) { b.string(path); });
    }
    Status rename(const std::string& from, const std::string& to) override
    {
        // This extension replaces an existing target as POSIX rename does, so it needs none of the
        // steps below.
        if (pipeline_->posixRename())
            return expect(packet::Extended, [&](Builder& b) { b.string("posix-rename@openssh.com").string(from).string(to); });
        // Version 3 of the protocol refuses to rename over an existing entry.
        auto plain = [&] { return expect(packet::Rename, [&](Builder& b) { b.string(from).string(to); }); };
        // Tried first as it is, so the target is touched only after a refusal.
        if (plain().ok()) return ok();
        // Removes the target only if lstat finds one. If the lookup fails or finds nothing, the
        // second attempt runs anyway and its error is the one reported.
        if (auto there = lstat(to); there.ok() && *there) TRY_STATUS(remove(to));
        return plain();
    }
    Status setAttributes(const std::string& path, std::uint32_t mode, std::int64_t modTime) override
    {
        return expect(packet::Setstat, [&](Builder& b) { b.string(path).attributes(modeAndTime(mode, modTime)); });
    }

    // The size only tells how far reads may run ahead. It is not a limit: a file that has grown is
    // read to its real end.
    Status read(const std::string& path, std::uint64_t offset, std::uint64_t size, const Sink& sink) override
    {
        std::string handle = TRY(handleOf(TRY(pipeline_->Call(packet::Open, [&](Builder& b) {
            b.string(path).u32(packet::kRead).attributes({});
        }))));
        Status st = readFrom(handle, offset, size, sink);
        // Nothing waits for the close: nothing was written.
        pipeline_->CloseHandle(handle);
        return st;
    }

    Result<std::unique_ptr<EndpointWriter>> create(const std::string& path, bool truncate) override
    {
        packet::Attributes privateFile;
        privateFile.permissions = 0600; // until finish gives it its own mode
        std::uint32_t flags = packet::kWrite | packet::kCreate | (truncate ? packet::kTruncate : 0);
        std::string handle = TRY(handleOf(TRY(pipeline_->Call(packet::Open, [&](Builder& b) {
            b.string(path).u32(flags).attributes(privateFile);
        }))));
        return std::unique_ptr<EndpointWriter>(new RemoteWriter(pipeline_, std::move(handle)));
    }

private:
    // Sends one request and waits for its status, for operations that return nothing else.
    Status expect(packet::Type type, const SFTPPipeline::Fields& fields)
    {
        auto id = TRY(pipeline_->Send(type, fields));
        return pipeline_->Expect(id);
    }

    // Each Readdir returns the next batch of names, and an Eof status ends the listing.
    Result<std::vector<ListedEntry>> readAll(const std::string& handle)
    {
        std::vector<ListedEntry> entries;
        std::size_t bytes = 0;
        for (;;) {
            Answer a = TRY(pipeline_->Call(packet::Readdir, [&](Builder& b) { b.string(handle); }));
            if (isStatus(a, packet::Eof)) return entries;
            if (a.type == packet::Status) return packet::statusError(a.body);
            if (a.type != packet::Name) return packet::wrongKind();
            for (auto& e : TRY(packet::readNames(a.body, bytes))) {
                // Counts a fixed cost for attributes on top of the names. The entries for the
                // directory and its parent count here as well, though they are left out of the
                // result.
                bytes += SFTPClient::kAttributeBytes;
                if (e.name == "." || e.name == "..") continue;
                entries.push_back({std::move(e.name), entryOf(e.attributes)});
            }
            // A server decides how long a listing is; memory is ours.
            if (entries.size() > limits_.entries)
                return Error("more than " + std::to_string(limits_.entries) + " entries");
            if (bytes > limits_.bytes) return Error("more than " + std::to_string(limits_.bytes) + " bytes of names and attributes");
        }
    }

    // One read request: the range asked for and the id its answer will carry.
    struct Piece {
        SFTPPipeline::Id id;
        std::uint64_t offset;
        std::uint32_t length;
    };

    // Reads are kept in flight up to the size the plan saw, in pieces that end
    // where it ends, with one more past it: that one finds the end in the
    // same round trip, or the bytes of a file that grew (read one request at
    // a time until the end). A short answer has the rest of its piece asked
    // for before the answers behind it are used, so the bytes stay in order.
    Status readFrom(const std::string& handle, std::uint64_t next, std::uint64_t size, const Sink& sink)
    {
        std::deque<Piece> inFlight;
        // Needed on every early exit: the reads behind the current one have been sent and will
        // still be answered.
        auto forgetAll = [&] {
            for (const auto& p : inFlight) pipeline_->Forget(p.id);
        };
        auto ask = [&](std::uint64_t offset, std::uint32_t length) -> Result<Piece> {
            auto id = TRY(pipeline_->Send(packet::Read, [&](Builder& b) { b.string(handle).u64(offset).u32(length); }));
            return Piece{id, offset, length};
        };
        for (;;) {
            // Topped up half a pipeline at a time, in one hold of the lock.
            if (inFlight.size() <= kReadsInFlight / 2) {
                // For a size of ten chunks, the first round sends eight reads. Once four are
                // answered, the next sends the last two. A read past the expected size goes out
                // only when nothing else is in flight.
                std::vector<Piece> pieces;
                std::vector<std::pair<packet::Type, SFTPPipeline::Fields>> reads;
                while (inFlight.size() + pieces.size() < kReadsInFlight &&
                       (next < size || (inFlight.empty() && pieces.empty()))) {
                    // The minimum is taken in 64 bits before the cast, so a remainder over 4 GiB
                    // is not cut off. The last piece ends exactly at size, so a full answer to it
                    // does not look short.
                    std::uint32_t length = next < size ? static_cast<std::uint32_t>(std::min<std::uint64_t>(SFTPFile::kChunkSize, size - next))
                                                       : SFTPFile::kChunkSize;
                    // The id is a placeholder until SendAll returns the real ones.
                    pieces.push_back({0, next, length});
                    next += length;
                }
                // The lambdas refer to elements of pieces, so it must not grow from here until
                // SendAll has returned.
                for (const Piece& p : pieces)
                    reads.emplace_back(packet::Read, [&handle, &p](Builder& b) { b.string(handle).u64(p.offset).u32(p.length); });
                auto ids = pipeline_->SendAll(reads);
                if (!ids.ok()) {
                    forgetAll();
                    return std::move(ids).error();
                }
                for (std::size_t i = 0; i < pieces.size(); ++i) inFlight.push_back({(*ids)[i], pieces[i].offset, pieces[i].length});
            }
            // There is always one: with an empty window, the step above has just sent at least one
            // read or returned.
            Piece p = inFlight.front();
            // Taken out first, so forgetAll does not give up an id that has been waited for.
            inFlight.pop_front();
            auto a = pipeline_->Wait(p.id);
            Status st;
            bool end = false;
            if (!a.ok()) st = std::move(a).error();
            else if (isStatus(*a, packet::Eof)) end = true;
            else if (a->type == packet::Status) st = packet::statusError(a->body);
            else if (a->type != packet::Data) st = packet::wrongKind();
            else {
                auto data = packet::Reader(a->body).string();
                if (!data.ok()) st = std::move(data).error();
                else if (data->size() > p.length) st = Error("the server sent more than was asked for");
                else if (data->empty()) end = true;
                else if (st = sink(*data); st.ok() && data->size() < p.length) {
                    // If 100 bytes were asked for at offset 0 and 60 came, this asks for 40 at
                    // offset 60. It goes to the front of the queue, because the next piece starts
                    // at 100 and the sink takes bytes in order.
                    auto rest = ask(p.offset + data->size(), static_cast<std::uint32_t>(p.length - data->size()));
                    if (rest.ok()) inFlight.push_front(*rest);
                    else st = std::move(rest).error();
                }
            }
            // At the end of the file st is still ok, even when the end came before size. A
            // shortened file is therefore no error here, and shows only in the number of bytes the
            // sink received.
            if (!st.ok() || end) {
                forgetAll();
                return st;
            }
        }
    }

    std::shared_ptr<SFTPPipeline> pipeline_;
    const ListingLimits limits_;
};
} // namespace

std::unique_ptr<Endpoint> localEndpoint() { return std::make_unique<LocalEndpoint>(); }

// Endpoints and their writers may share one pipeline; each holds its own reference to it.
std::unique_ptr<Endpoint> remoteEndpoint(std::shared_ptr<SFTPPipeline> pipeline)
{
    return std::make_unique<RemoteEndpoint>(std::move(pipeline));
}

} // namespace tarnel::sftp

#include "sftp/sftp_pipeline.h"

#include "base/allocator.h"

#include <libssh/libssh.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace tarnel::sftp {
namespace {

constexpr int kVersion = 3;
// How long opening waits for the server's version, holding the session.
constexpr int kOpenTimeoutMs = 10000;
// poll()'s limit while waiting for an answer. The session's signal and the
// socket wake the reader; this only bounds the cost of a wake-up that never
// comes.
constexpr int kSleepLimitMs = 1000;
// The most one waiter reads in one hold of the session's lock: the shell's
// output and other requests go between takes.
constexpr std::size_t kTakeLimit = 256 * 1024;
// Reads that give this channel nothing (libssh's 4 KiB of the socket each)
// within one take: about as many bytes again.
constexpr int kEmptyReadLimit = kTakeLimit / 4096;

std::uint32_t lengthOf(std::string_view bytes)
{
    auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool socketHasData(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// libssh's words for a failed call, unless the connection is simply gone.
std::string lostOr(ssh_session ssh)
{
    if (!ssh_is_connected(ssh)) return "the connection was lost";
    std::string text = ssh_get_error(ssh);
    return text.empty() ? "the SFTP request failed" : text;
}

} // namespace

Result<std::shared_ptr<SFTPPipeline>> SFTPPipeline::Open(std::shared_ptr<ssh::SSHSession> session)
{
    if (!session) return Error("no SSH session");
    keepFreedMemoryForReuse();
    std::string failure = "the SSH connection is closed";
    std::string version;
    // Opening the channel, starting the subsystem and the version exchange
    // are a few round trips in one hold of the lock.
    ssh::ChannelHandle channel = session->withSession(
        [&](ssh_session ssh) {
            ssh::ChannelHandle ch(ssh_channel_new(ssh));
            auto give_up = [&](std::string why) {
                failure = why.empty() ? ssh_get_error(ssh) : why;
                ch.reset();
                return std::move(ch);
            };
            if (!ch || ssh_channel_open_session(ch.get()) != SSH_OK ||
                ssh_channel_request_subsystem(ch.get(), "sftp") != SSH_OK)
                return give_up("");
            std::string init = packet::Builder(packet::Init, 0).u32(kVersion).finish();
            if (ssh_channel_write(ch.get(), init.data(), static_cast<std::uint32_t>(init.size())) !=
                static_cast<int>(init.size()))
                return give_up("");
            while (version.size() < 4 || version.size() < 4 + static_cast<std::size_t>(lengthOf(version))) {
                if (version.size() >= 4 && lengthOf(version) > 64 * 1024)
                    return give_up("the server's SFTP greeting is too long");
                char buffer[4096];
                int n = ssh_channel_read_timeout(ch.get(), buffer, sizeof buffer, 0, kOpenTimeoutMs);
                if (n < 0) return give_up("");
                if (n == 0) return give_up("the server did not start SFTP");
                version.append(buffer, static_cast<std::size_t>(n));
            }
            return ch;
        },
        ssh::ChannelHandle());
    if (!channel) return Error("start SFTP subsystem: " + failure);

    std::shared_ptr<SFTPPipeline> pipeline(new SFTPPipeline(session, std::move(channel)));
    std::string_view greeting(version);
    greeting = greeting.substr(4, lengthOf(greeting));
    if (greeting.empty() || greeting[0] != packet::Version) return Error("start SFTP subsystem: the server did not answer with its version");
    packet::Reader r(greeting.substr(1));
    auto offered = r.u32();
    if (!offered.ok() || *offered < kVersion) return Error("start SFTP subsystem: the server speaks an older SFTP");
    while (!r.empty()) {
        auto name = r.string();
        auto data = r.string();
        if (!name.ok() || !data.ok()) break; // extensions are optional; a bad list only loses them
        if (*name == "posix-rename@openssh.com") pipeline->posixRename_ = true;
    }
    return pipeline;
}

SFTPPipeline::SFTPPipeline(std::shared_ptr<ssh::SSHSession> session, ssh::ChannelHandle channel)
    : session_(std::move(session)), channel_(std::move(channel)), signalFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    session_->addListener(signalFd_);
}

SFTPPipeline::~SFTPPipeline()
{
    Close();
    session_->removeListener(signalFd_);
    if (signalFd_ >= 0) ::close(signalFd_);
}

void SFTPPipeline::Close()
{
    bool freed = session_->withSession(
        [&](ssh_session) {
            if (!closed_.exchange(true)) channel_.reset();
            return true;
        },
        false);
    // The connection is closed and libssh freed the channel with it.
    if (!freed && !closed_.exchange(true)) (void)channel_.release();
    fail("the SFTP channel is closed");
}

void SFTPPipeline::fail(const std::string& why)
{
    {
        MutexLock lock(mu_);
        if (failure_.empty()) failure_ = why;
    }
    answered_.notify_all();
    std::uint64_t one = 1;
    (void)!::write(signalFd_, &one, sizeof one); // the reader sleeps in poll()
}

Status SFTPPipeline::sendBytes(const std::string& bytes)
{
    std::string failure;
    bool sent = session_->withSession(
        [&](ssh_session ssh) {
            if (closed_) return false;
            int n = ssh_channel_write(channel_.get(), bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            if (n == static_cast<int>(bytes.size())) return true;
            failure = lostOr(ssh);
            return false;
        },
        false);
    if (sent) return ok();
    std::string why = failure.empty() ? "the SFTP channel is closed" : failure;
    fail(why);
    return Error(why);
}

Result<SFTPPipeline::Id> SFTPPipeline::Send(packet::Type type, const Fields& fields)
{
    auto ids = TRY(SendAll({{type, fields}}));
    return ids.front();
}

Result<std::vector<SFTPPipeline::Id>> SFTPPipeline::SendAll(const std::vector<std::pair<packet::Type, Fields>>& requests)
{
    std::vector<Id> ids;
    {
        MutexLock lock(mu_);
        if (!failure_.empty()) return Error(failure_);
        for (std::size_t i = 0; i < requests.size(); ++i) ids.push_back(nextId_++);
    }
    std::string bytes;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        packet::Builder b(requests[i].first, ids[i]);
        if (requests[i].second) requests[i].second(b);
        bytes += b.finish();
    }
    TRY_STATUS(sendBytes(bytes));
    return ids;
}

Status SFTPPipeline::readAnswers()
{
    std::string got;
    got.reserve(kTakeLimit + 64 * 1024); // one block, kept by the allocator between takes
    std::string failure;
    bool open = session_->withSessionAs(
        signalFd_,
        [&](ssh_session ssh) {
            if (closed_) return false;
            ssh_channel ch = channel_.get();
            char buffer[64 * 1024];
            // A bounded take, so one waiter never holds the session for long.
            // libssh takes the socket a few KiB at a time, so a read that
            // gives nothing may only have taken part of a packet, or another
            // channel's: the take goes on while the socket has more, within
            // the same bound.
            int emptyReads = 0;
            while (got.size() < kTakeLimit) {
                int n = ssh_channel_read_nonblocking(ch, buffer, sizeof buffer, 0);
                if (n > 0) {
                    got.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                if (n < 0) failure = lostOr(ssh);
                else if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) failure = "the server ended the SFTP channel";
                else if (++emptyReads < kEmptyReadLimit && socketHasData(ssh_get_fd(ssh))) continue;
                break;
            }
            return true;
        },
        false);
    {
        MutexLock lock(mu_);
        // Whole answers are filed straight from what was read; a piece of one
        // waits in inbox_ for the rest.
        std::string_view bytes = got;
        if (!inbox_.empty()) {
            inbox_ += got;
            bytes = inbox_;
        }
        std::size_t at = 0;
        while (bytes.size() - at >= 4) {
            std::uint32_t length = lengthOf(bytes.substr(at));
            if (length < 5 || length > kMaxAnswer) {
                failure = "the server sent an SFTP answer of " + std::to_string(length) + " bytes";
                break;
            }
            if (bytes.size() - at < 4 + static_cast<std::size_t>(length)) break;
            auto type = static_cast<packet::Type>(static_cast<unsigned char>(bytes[at + 4]));
            Id id = lengthOf(bytes.substr(at + 5));
            if (!forgotten_.erase(id)) answers_[id] = Answer{type, std::string(bytes.substr(at + 9, length - 5))};
            at += 4 + length;
        }
        inbox_ = std::string(bytes.substr(at));
    }
    answered_.notify_all();
    if (!open) failure = closed_ ? "the SFTP channel is closed" : "the SSH connection is closed";
    if (failure.empty()) return ok();
    fail(failure);
    return Error(failure);
}

void SFTPPipeline::sleepForData()
{
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {session_->socket(), POLLIN, 0}};
    if (::poll(fds, 2, kSleepLimitMs) > 0 && (fds[0].revents & POLLIN)) {
        std::uint64_t count;
        (void)!::read(signalFd_, &count, sizeof count);
    }
}

Result<SFTPPipeline::Answer> SFTPPipeline::Wait(Id id)
{
    MutexLock lock(mu_);
    for (;;) {
        if (auto it = answers_.find(id); it != answers_.end()) {
            Answer a = std::move(it->second);
            answers_.erase(it);
            return a;
        }
        if (!failure_.empty()) return Error(failure_);
        if (reading_) {
            answered_.wait(lock.native());
            continue;
        }
        // This waiter reads for everybody until its own answer is in.
        reading_ = true;
        lock.unlock();
        for (;;) {
            if (!readAnswers().ok()) break;
            {
                MutexLock check(mu_);
                if (answers_.count(id) || !failure_.empty()) break;
            }
            sleepForData();
        }
        lock.lock();
        reading_ = false;
        answered_.notify_all(); // another waiter takes over the reading
    }
}

void SFTPPipeline::Forget(Id id)
{
    MutexLock lock(mu_);
    if (!answers_.erase(id)) forgotten_.insert(id);
}

Result<SFTPPipeline::Answer> SFTPPipeline::Call(packet::Type type, const Fields& fields)
{
    Id id = TRY(Send(type, fields));
    return Wait(id);
}

Status SFTPPipeline::Expect(Id id)
{
    Answer a = TRY(Wait(id));
    if (a.type != packet::Status) return packet::wrongKind();
    packet::StatusReply status = TRY(packet::readStatus(a.body));
    if (status.code != packet::Ok) return Error(packet::statusText(status));
    return ok();
}

void SFTPPipeline::CloseHandle(const std::string& handle)
{
    if (auto id = Send(packet::Close, [&](packet::Builder& b) { b.string(handle); }); id.ok()) Forget(*id);
}

} // namespace tarnel::sftp

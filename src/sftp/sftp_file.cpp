#include "sftp/sftp_file.h"

#include "sftp/sftp_client.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

namespace tarnel::sftp {
namespace {

struct ReadRequest {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
};

} // namespace

SFTPFile::SFTPFile(std::shared_ptr<SFTPClient> client, ssh::SftpFileHandle file)
    : client_(std::move(client)), file_(std::move(file))
{
}

SFTPFile::~SFTPFile()
{
    Close();
}

void SFTPFile::Close()
{
    if (!file_) return;
    auto closed = client_->call<bool>([&](sftp_session) {
        file_.reset();
        return Result<bool>(true);
    });
    if (!closed.ok()) ssh::discardOrphaned(file_); // the channel is gone: no request can go out
}

Status SFTPFile::ReadFrom(std::uint64_t from, const Sink& sink, std::uint64_t sizeHint)
{
    if (!file_) return Error("the file is closed");
    std::deque<ReadRequest> inFlight;
    std::uint64_t nextOffset = from;
    bool atEnd = false;
    Status failure;
    // A transport failure (as opposed to a status from the server) leaves
    // nothing worth waiting for: the outstanding answers are not collected.
    bool transportFailed = false;
    std::vector<char> buffer(kChunkSize);

    // Sends one read request per (offset, length) piece and queues them on
    // `to`; all in one hold of the lock, since sending does not wait.
    auto send = [&](const std::vector<std::pair<std::uint64_t, std::uint32_t>>& pieces,
                    std::deque<ReadRequest>& to) -> Status {
        auto sent = client_->call<bool>([&](sftp_session s) -> Result<bool> {
            for (auto [offset, length] : pieces) {
                // A request reads at the handle's offset: set it for each one
                // rather than rely on what libssh guessed after short answers.
                sftp_seek64(file_.get(), offset);
                int id = sftp_async_read_begin(file_.get(), length);
                if (id < 0) {
                    transportFailed = sftp_get_error(s) == SSH_FX_OK;
                    return SFTPClient::requestError(s);
                }
                to.push_back({static_cast<std::uint32_t>(id), offset, length});
            }
            return true;
        });
        if (!sent.ok()) return std::move(sent).error();
        return ok();
    };
    // Waits for the answer to one request; 0 bytes is the end of the file.
    auto collect = [&](const ReadRequest& r) -> Result<int> {
        return client_->call<int>([&](sftp_session s) -> Result<int> {
            // After an end-of-file status libssh answers every later read
            // with 0 without taking its answer off the queue; clearing the
            // flag makes it collect each one.
            file_.get()->eof = 0;
            int n = sftp_async_read(file_.get(), buffer.data(), r.length, r.id);
            if (n < 0) {
                transportFailed = sftp_get_error(s) == SSH_FX_OK;
                return SFTPClient::requestError(s);
            }
            return n;
        });
    };

    for (;;) {
        // Keep the pipeline full up to the reported size; past it, one
        // request at a time until the server reports the end.
        if (!atEnd && failure.ok()) {
            std::vector<std::pair<std::uint64_t, std::uint32_t>> pieces;
            while (inFlight.size() + pieces.size() < kRequestsInFlight &&
                   (nextOffset < sizeHint || (inFlight.empty() && pieces.empty()))) {
                pieces.emplace_back(nextOffset, kChunkSize);
                nextOffset += kChunkSize;
            }
            if (!pieces.empty()) {
                Status sent = send(pieces, inFlight);
                if (!sent.ok()) failure = std::move(sent);
            }
        }
        if (inFlight.empty() || transportFailed) break;

        ReadRequest r = inFlight.front();
        inFlight.pop_front();
        auto got = collect(r);
        if (!failure.ok() || atEnd) continue; // draining answers nobody needs
        if (!got.ok()) {
            failure = std::move(got).error();
            continue;
        }
        std::uint32_t n = static_cast<std::uint32_t>(*got);
        std::uint64_t offset = r.offset;
        std::uint32_t remaining = r.length;
        // A short answer: ask for the rest of this piece before the answers
        // already on their way are used, so the bytes stay in order.
        for (;;) {
            if (n == 0) {
                atEnd = true;
                break;
            }
            Status taken = sink(std::string_view(buffer.data(), n));
            if (!taken.ok()) {
                failure = std::move(taken);
                break;
            }
            offset += n;
            remaining -= n;
            if (remaining == 0) break;
            std::deque<ReadRequest> rest;
            Status sent = send({{offset, remaining}}, rest);
            if (!sent.ok()) {
                failure = std::move(sent);
                break;
            }
            auto more = collect(rest.front());
            if (!more.ok()) {
                failure = std::move(more).error();
                break;
            }
            n = static_cast<std::uint32_t>(*more);
        }
    }
    return failure;
}

Status SFTPFile::WriteAt(std::uint64_t offset, std::string_view data)
{
    if (!file_) return Error("the file is closed");
    std::size_t done = 0;
    auto placed = client_->call<bool>([&](sftp_session) { return Result<bool>(sftp_seek64(file_.get(), offset) == 0); });
    if (!placed.ok()) return std::move(placed).error();
    // Each chunk is one request and one answer under one hold of the lock.
    while (done < data.size()) {
        std::size_t length = std::min<std::size_t>(kChunkSize, data.size() - done);
        auto written = client_->call<ssize_t>([&](sftp_session s) -> Result<ssize_t> {
            ssize_t n = sftp_write(file_.get(), data.data() + done, length);
            if (n < 0) return SFTPClient::requestError(s);
            return n;
        });
        if (!written.ok()) return std::move(written).error();
        if (*written <= 0 || static_cast<std::size_t>(*written) > length) return Error("the server accepted no bytes");
        done += static_cast<std::size_t>(*written);
    }
    return ok();
}

} // namespace tarnel::sftp

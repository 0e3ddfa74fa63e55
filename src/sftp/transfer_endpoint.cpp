#include "sftp/transfer_endpoint.h"

#include "sftp/sftp_client.h"
#include "sftp/sftp_file.h"

#include <libssh/sftp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnel::sftp {
namespace {

Error posixError(int code) { return Error(std::strerror(code)); }

EndpointEntry::Kind kindOf(std::uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return EndpointEntry::Kind::File;
    case S_IFDIR: return EndpointEntry::Kind::Dir;
    case S_IFLNK: return EndpointEntry::Kind::Link;
    default: return EndpointEntry::Kind::Other;
    }
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close()
    {
        int r = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

class LocalWriter : public EndpointWriter {
public:
    explicit LocalWriter(int fd) : fd_(fd) {}
    Status write(std::uint64_t offset, std::string_view data) override
    {
        while (!data.empty()) {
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
    Status finish(std::uint32_t mode, std::int64_t modTime) override
    {
        if (::fchmod(fd_.get(), mode & 07777) != 0) return posixError(errno);
        timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(modTime), 0}};
        if (::futimens(fd_.get(), times) != 0) return posixError(errno);
        if (fd_.close() != 0) return posixError(errno);
        return ok();
    }

private:
    Fd fd_;
};

class LocalEndpoint : public Endpoint {
public:
    bool local() const override { return true; }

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
        e.modTime = st.st_mtim.tv_sec;
        return std::optional<EndpointEntry>(e);
    }

    Result<std::vector<std::string>> list(const std::string& dir) override
    {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return posixError(errno);
        DIR* d = ::fdopendir(fd);
        if (!d) {
            int code = errno;
            ::close(fd);
            return posixError(code);
        }
        std::vector<std::string> names;
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(std::move(name));
        }
        int code = errno;
        ::closedir(d);
        if (code != 0) return posixError(code);
        return names;
    }

    Result<std::string> readLink(const std::string& path) override
    {
        std::string target(4096, '\0');
        for (;;) {
            ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n < 0) return posixError(errno);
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
    Status remove(const std::string& path) override
    {
        if (::unlink(path.c_str()) != 0) return posixError(errno);
        return ok();
    }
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

    Status read(const std::string& path, std::uint64_t offset, std::uint64_t, const Sink& sink) override
    {
        Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return posixError(errno);
        std::vector<char> buffer(SFTPFile::kChunkSize);
        for (;;) {
            ssize_t n = ::pread(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                return posixError(errno);
            }
            if (n == 0) return ok();
            TRY_STATUS(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
            offset += static_cast<std::uint64_t>(n);
        }
    }

    Result<std::unique_ptr<EndpointWriter>> create(const std::string& path, bool truncate) override
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
        if (fd < 0) return posixError(errno);
        return std::unique_ptr<EndpointWriter>(new LocalWriter(fd));
    }
};

class RemoteWriter : public EndpointWriter {
public:
    RemoteWriter(std::shared_ptr<SFTPClient> client, std::unique_ptr<SFTPFile> file, std::string path)
        : client_(std::move(client)), file_(std::move(file)), path_(std::move(path))
    {
    }
    Status write(std::uint64_t offset, std::string_view data) override { return file_->WriteAt(offset, data); }
    Status finish(std::uint32_t mode, std::int64_t modTime) override
    {
        file_->Close();
        return client_->SetAttributes(path_, mode, modTime);
    }

private:
    std::shared_ptr<SFTPClient> client_;
    std::unique_ptr<SFTPFile> file_;
    std::string path_;
};

class RemoteEndpoint : public Endpoint {
public:
    explicit RemoteEndpoint(std::shared_ptr<SFTPClient> client) : client_(std::move(client)) {}
    bool local() const override { return false; }

    Result<std::optional<EndpointEntry>> lstat(const std::string& path) override
    {
        auto a = client_->Lstat(path);
        if (!a.ok()) {
            if (a.error().message().find("SSH_FX_NO_SUCH_FILE") != std::string::npos) return std::optional<EndpointEntry>();
            return std::move(a).error();
        }
        EndpointEntry e;
        e.kind = kindOf(a->mode);
        e.size = a->size;
        e.mode = a->mode & 07777;
        e.modTime = a->modTime;
        return std::optional<EndpointEntry>(e);
    }
    Result<std::vector<std::string>> list(const std::string& dir) override
    {
        auto entries = TRY(client_->ReadDir(dir));
        std::vector<std::string> names;
        for (auto& e : entries) names.push_back(std::move(e.name));
        return names;
    }
    Result<std::string> readLink(const std::string& path) override { return client_->ReadLink(path); }
    Status makeDir(const std::string& path) override { return client_->Mkdir(path); }
    Status makeLink(const std::string& target, const std::string& path) override { return client_->Symlink(target, path); }
    Status remove(const std::string& path) override { return client_->Remove(path); }
    Status rename(const std::string& from, const std::string& to) override
    {
        // Version 3 of the protocol refuses to rename over an existing entry.
        if (client_->Rename(from, to).ok()) return ok();
        if (auto there = lstat(to); there.ok() && *there) TRY_STATUS(client_->Remove(to));
        return client_->Rename(from, to);
    }
    Status setAttributes(const std::string& path, std::uint32_t mode, std::int64_t modTime) override
    {
        return client_->SetAttributes(path, mode, modTime);
    }
    Status read(const std::string& path, std::uint64_t offset, std::uint64_t size, const Sink& sink) override
    {
        auto file = TRY(client_->OpenForReading(path));
        Status st = file->ReadFrom(offset, sink, size);
        file->Close();
        return st;
    }
    Result<std::unique_ptr<EndpointWriter>> create(const std::string& path, bool truncate) override
    {
        auto file = TRY(client_->OpenForWriting(path, truncate));
        return std::unique_ptr<EndpointWriter>(new RemoteWriter(client_, std::move(file), path));
    }

private:
    std::shared_ptr<SFTPClient> client_;
};

} // namespace

std::unique_ptr<Endpoint> localEndpoint() { return std::make_unique<LocalEndpoint>(); }

std::unique_ptr<Endpoint> remoteEndpoint(std::shared_ptr<SFTPClient> client)
{
    return std::make_unique<RemoteEndpoint>(std::move(client));
}

} // namespace tarnel::sftp

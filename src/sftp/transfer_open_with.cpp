// Remote files open in local programs: TransferService::OpenWith and its kin.
//
// Each open file has a thread of its own. It downloads the file into a fresh
// 0700 folder, asks the desktop to open it, and then waits on inotify for
// saves. Editors save either by writing the file in place (IN_CLOSE_WRITE)
// or by writing another file and renaming it over ours (IN_MOVED_TO), so the
// folder is watched, not the file. A save is sent only once the folder has
// been quiet for a moment, through the same copy as the queue's transfers,
// so the server never holds half a file.

#include "sftp/transfer_service.h"

#include "base/fs.h"
#include "sftp/file_entry.h"
#include "sftp/sftp_pipeline.h"
#include "ssh/ssh_session.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace tarnel::sftp {

struct TransferService::OpenFile {
    // Set before the thread starts, never changed.
    std::string id;
    std::string sessionId;
    std::string remotePathText; // as the page gave it
    std::string remote;         // its bytes

    // Its own lock, so the desktop's answer can arrive after the service went.
    Mutex mu;
    std::condition_variable changed;
    std::string localPath GUARDED_BY(mu);
    std::string state GUARDED_BY(mu) = "opening";
    std::string error GUARDED_BY(mu);
    std::optional<bool> overwrite GUARDED_BY(mu);
    std::optional<Status> launched GUARDED_BY(mu);
    bool stop GUARDED_BY(mu) = false;
    std::atomic<bool> stopping{false}; // the same, for the copy to check cheaply

    int wake[2] = {-1, -1}; // written to when stopped, so the watch looks up
    std::thread thread;     // joined by whoever takes it out of openFiles_

    ~OpenFile()
    {
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }
};

// The copy of one save or one download: it stops when the file is stopped,
// and the target it replaces is always meant to be replaced.
class TransferService::OpenFileHost : public CopyHost {
public:
    explicit OpenFileHost(OpenFile& file) : file_(file) {}
    bool cancelled() override { return file_.stopping.load(); }
    void working() override {}
    void counted(std::int64_t, std::int64_t) override {}
    void progress(std::int64_t, std::int64_t) override {}
    ConflictAnswer ask(const TransferConflict&) override { return ConflictAnswer::Overwrite; }

private:
    OpenFile& file_;
};

namespace {

// The folder that holds one folder per open file: the user's alone.
Result<std::string> privateRoot(const std::string& configured)
{
    std::string root = configured;
    if (root.empty()) {
        if (auto run = fs::env("XDG_RUNTIME_DIR"); !run.empty()) root = fs::join(run, "tarnel-open");
        else if (auto cache = fs::env("XDG_CACHE_HOME"); !cache.empty()) root = fs::join(cache, "tarnel/open");
        else if (auto home = fs::homeDir()) root = fs::join(*home, ".cache/tarnel/open");
        else return Error("There is no folder for the local copy: neither XDG_RUNTIME_DIR nor HOME is set.");
    }
    if (Status st = fs::makeDirs(root, 0700); !st.ok())
        return Error("Could not make the folder " + root + " for the local copy: " + st.error().message() + ".");
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return Error("The folder " + root + " for local copies is not a folder of this user's.");
    if ((st.st_mode & 07777) != 0700 && ::chmod(root.c_str(), 0700) != 0)
        return Error("Could not make the folder " + root + " private.");
    return root;
}

// What tells one version of the local copy from another.
struct LocalVersion {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    timespec modTime{};

    bool operator==(const LocalVersion& o) const
    {
        return exists == o.exists && inode == o.inode && size == o.size && modTime.tv_sec == o.modTime.tv_sec &&
               modTime.tv_nsec == o.modTime.tv_nsec;
    }
};

LocalVersion localVersion(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true, st.st_ino, st.st_size, st.st_mtim};
}

// What the server's copy is checked against before each save goes up.
struct ServerVersion {
    std::uint64_t size = 0;
    std::int64_t modTime = 0;
    bool operator==(const ServerVersion&) const = default;
};

Error fromCopy(const CopyOutcome& outcome)
{
    return Error(outcome.kind == CopyOutcome::Kind::Cancelled ? "" : outcome.error);
}

} // namespace

Result<std::shared_ptr<TransferService::OpenFile>> TransferService::findOpenFile(const std::string& id)
{
    for (auto& file : openFiles_)
        if (file->id == id) return file;
    return Error("There is no open file " + id + ".");
}

void TransferService::emitOpenFile(OpenFile& file)
{
    nlohmann::json j;
    {
        MutexLock lock(file.mu);
        j = {{"id", file.id},
            {"remotePath", file.remotePathText},
            {"localPath", displayText(file.localPath)},
            {"state", file.state},
            {"error", file.error}};
    }
    if (hooks_.emit)
        hooks_.emit("sftp:open-with", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void TransferService::setOpenFileState(OpenFile& file, std::string state, std::string error)
{
    {
        MutexLock lock(file.mu);
        file.state = std::move(state);
        file.error = std::move(error);
    }
    emitOpenFile(file);
}

void TransferService::stopOpenFile(OpenFile& file)
{
    {
        MutexLock lock(file.mu);
        if (file.stop) return;
        file.stop = true;
        file.stopping = true;
    }
    file.changed.notify_all();
    char c = 0;
    (void)!::write(file.wake[1], &c, 1);
}

Result<std::string> TransferService::OpenWith(std::string sessionId, std::string remotePathArg)
{
    auto remote = remotePath(remotePathArg);
    if (!remote.ok()) return Error("The remote path cannot be used: " + remote.error().message() + ".");
    if (remote->empty() || baseName(*remote).empty()) return Error("The remote path does not name a file.");
    TRY(liveSession(sessionId));

    auto file = std::make_shared<OpenFile>();
    file->sessionId = std::move(sessionId);
    file->remotePathText = std::move(remotePathArg);
    file->remote = *remote;
    if (::pipe2(file->wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error("Could not set up the watch of the local copy.");
    {
        MutexLock lock(mu_);
        if (stopping_) return Error("Tarnel is closing; no file opens now.");
        file->id = "open-" + std::to_string(nextOpenId_++);
        openFiles_.push_back(file);
        file->thread = std::thread([this, file] { runOpenFile(file); });
    }
    return file->id;
}

Status TransferService::AnswerOpenWithConflict(std::string id, bool overwrite)
{
    std::shared_ptr<OpenFile> file;
    {
        MutexLock lock(mu_);
        file = TRY(findOpenFile(id));
    }
    {
        MutexLock lock(file->mu);
        if (file->state != "conflict") return Error("The open file " + id + " has no open question.");
        file->overwrite = overwrite;
    }
    file->changed.notify_all();
    return ok();
}

Status TransferService::StopOpenWith(std::string id)
{
    std::shared_ptr<OpenFile> file;
    {
        MutexLock lock(mu_);
        file = TRY(findOpenFile(id));
        openFiles_.erase(std::find(openFiles_.begin(), openFiles_.end(), file));
        stopOpenFile(*file);
    }
    if (file->thread.joinable()) file->thread.join();
    return ok();
}

void TransferService::StopOpenWithOfSession(const std::string& sessionId)
{
    // Without waiting: this runs where the session ends, which a copy on
    // that session may itself be waiting for.
    MutexLock lock(mu_);
    for (auto& file : openFiles_)
        if (file->sessionId == sessionId) stopOpenFile(*file);
}

void TransferService::StopAllOpenWith()
{
    std::vector<std::shared_ptr<OpenFile>> files;
    {
        MutexLock lock(mu_);
        files.swap(openFiles_);
        for (auto& file : files) stopOpenFile(*file);
    }
    for (auto& file : files)
        if (file->thread.joinable()) file->thread.join();
}

void TransferService::runOpenFile(std::shared_ptr<OpenFile> file)
{
    OpenFile& f = *file;
    std::string folder;
    std::string localPath;
    int watchFd = -1;

    auto stopped = [&] { return f.stopping.load(); };
    // Every step that talks to the server opens a channel of its own, so a
    // file left open for hours holds none while it waits.
    auto withClient = [&](const std::function<Status(Endpoint& remote)>& step) -> Status {
        auto session = hooks_.session ? hooks_.session(f.sessionId) : nullptr;
        if (!session) return Error("The SSH session " + f.sessionId + " is not open.");
        auto pipeline = SFTPPipeline::Open(session);
        if (!pipeline.ok()) return Error("Could not open an SFTP channel: " + pipeline.error().message() + ".");
        auto remote = remoteEndpoint(*pipeline);
        Status st = step(*remote);
        (*pipeline)->Close();
        return st;
    };
    auto serverVersion = [&](Endpoint& remote) -> Result<ServerVersion> {
        auto entry = remote.lstat(f.remote);
        if (!entry.ok()) return Error("Could not read " + displayText(f.remote) + " on the server: " + entry.error().message() + ".");
        if (!*entry) return ServerVersion{~std::uint64_t{0}, 0}; // gone: unlike any version seen
        return ServerVersion{(*entry)->size, (*entry)->modTime};
    };

    ServerVersion server;
    LocalVersion local;
    // The server's copy over the local one; remembers both versions.
    auto download = [&](Endpoint& remote) -> Status {
        auto here = localEndpoint();
        OpenFileHost host(f);
        CopyMemory memory;
        CopyOutcome outcome = copyTree(remote, f.remote, *here, localPath, memory, host);
        if (outcome.kind != CopyOutcome::Kind::Done) return fromCopy(outcome);
        server = TRY(serverVersion(remote));
        local = localVersion(localPath);
        return ok();
    };

    auto open = [&]() -> Status {
        std::string root = TRY(privateRoot(hooks_.openWithRoot));
        std::string pattern = root + "/XXXXXX";
        if (!::mkdtemp(pattern.data())) return Error("Could not make a folder for the local copy in " + root + ".");
        folder = pattern;
        localPath = folder + "/" + baseName(f.remote);
        {
            MutexLock lock(f.mu);
            f.localPath = localPath;
        }
        TRY_STATUS(withClient([&](Endpoint& remote) -> Status {
            auto entry = remote.lstat(f.remote);
            if (!entry.ok()) return Error("Could not read " + displayText(f.remote) + " on the server: " + entry.error().message() + ".");
            if (!*entry || (*entry)->kind != EndpointEntry::Kind::File)
                return Error(displayText(f.remote) + " is not a file on the server.");
            return download(remote);
        }));
        // Watched before the program opens it, so no early save is missed.
        watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watchFd < 0 || ::inotify_add_watch(watchFd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
            return Error("Could not watch the local copy for saves.");
        if (!hooks_.launch) return Error("This program has no desktop to open files with.");
        hooks_.launch(localPath, [file](Status st) {
            {
                MutexLock lock(file->mu);
                file->launched = std::move(st);
            }
            file->changed.notify_all();
        });
        MutexLock lock(f.mu);
        while (!f.launched && !f.stop) f.changed.wait(lock.native());
        if (f.stop) return Error("");
        if (!f.launched->ok()) return Error("Could not open " + displayText(baseName(f.remote)) + " in a program: " + f.launched->error().message() + ".");
        return ok();
    };

    // Sends the local copy up unless the server's copy changed since it was
    // last seen; then the person decides which one stays.
    enum class Sent { Done, Retry, Failed };
    auto send = [&](std::string& error) -> Sent {
        const LocalVersion saving = localVersion(localPath);
        bool changed = false;
        Status st = withClient([&](Endpoint& remote) -> Status {
            changed = !(TRY(serverVersion(remote)) == server);
            return ok();
        });
        bool overwrite = true;
        if (st.ok() && changed) {
            // No channel stays open while the question waits.
            {
                // Cleared before the question goes out, so no answer is lost.
                MutexLock lock(f.mu);
                f.overwrite.reset();
                f.state = "conflict";
                f.error.clear();
            }
            emitOpenFile(f);
            MutexLock lock(f.mu);
            while (!f.overwrite && !f.stop) f.changed.wait(lock.native());
            if (f.stop) return Sent::Done;
            overwrite = *f.overwrite;
        }
        if (st.ok()) {
            if (overwrite) setOpenFileState(f, "uploading");
            st = withClient([&](Endpoint& remote) -> Status {
                if (!overwrite) return download(remote);
                auto here = localEndpoint();
                OpenFileHost host(f);
                CopyMemory memory;
                CopyOutcome outcome = copyTree(*here, localPath, remote, f.remote, memory, host);
                if (outcome.kind != CopyOutcome::Kind::Done) return fromCopy(outcome);
                server = TRY(serverVersion(remote));
                local = saving;
                return ok();
            });
        }
        if (st.ok()) {
            setOpenFileState(f, overwrite ? "uploaded" : "watching");
            return Sent::Done;
        }
        if (stopped()) return Sent::Done;
        // Still being written: the next quiet moment tries again.
        if (!(localVersion(localPath) == saving)) return Sent::Retry;
        error = st.error().message();
        return Sent::Failed;
    };

    if (Status st = open(); !st.ok()) {
        if (!stopped()) setOpenFileState(f, "failed", st.error().message());
    } else {
        setOpenFileState(f, "watching");
        using Clock = std::chrono::steady_clock;
        constexpr auto never = Clock::time_point::max();
        Clock::time_point due = never; // a save waits for quiet until then
        const std::string name = baseName(f.remote);
        alignas(inotify_event) char buf[16 * 1024];
        while (!stopped()) {
            int timeout = -1;
            if (due != never) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
                timeout = static_cast<int>(std::max<decltype(left)>(left, 0));
            }
            pollfd fds[2] = {{watchFd, POLLIN, 0}, {f.wake[0], POLLIN, 0}};
            int n = ::poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) {
                setOpenFileState(f, "failed", "The watch of the local copy stopped working.");
                break;
            }
            if (stopped()) break;
            if (n > 0 && (fds[0].revents & POLLIN)) {
                ssize_t len;
                while ((len = ::read(watchFd, buf, sizeof buf)) > 0) {
                    for (char* p = buf; p < buf + len;) {
                        auto* ev = reinterpret_cast<inotify_event*>(p);
                        if (ev->len > 0 && name == ev->name) due = Clock::now() + hooks_.saveSettle;
                        p += sizeof(inotify_event) + ev->len;
                    }
                }
                continue;
            }
            if (due == never || Clock::now() < due) continue;
            due = never;
            // Our own download lands here too; only a new version goes up.
            LocalVersion now = localVersion(localPath);
            if (!now.exists || now == local) continue;
            std::string error;
            Sent sent = send(error);
            if (sent == Sent::Retry) due = Clock::now() + hooks_.saveSettle;
            else if (sent == Sent::Failed) {
                setOpenFileState(f, "failed", error + " The local copy stays at " + displayText(localPath) + " until it is closed.");
                break;
            }
        }
    }
    if (watchFd >= 0) ::close(watchFd);

    // A failed file keeps its copy (and its unsent changes) until stopped.
    {
        MutexLock lock(f.mu);
        while (!f.stop) f.changed.wait(lock.native());
    }
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    setOpenFileState(f, "closed");
}

} // namespace tarnel::sftp

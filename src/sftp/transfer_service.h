#pragma once
// The transfer queue: downloads and uploads of files and whole folders
// between this computer and the servers of open SSH sessions, as the page's
// internal/sftp.TransferService. A few run at once (the setting
// "sftp_parallel_transfers"), each on an SFTP channel of its own on its
// session's connection, so a long transfer never holds up the terminal or
// the file browser. Each one reports itself as the event "sftp:transfer".
//
// It also keeps remote files open in local programs (OpenWith): a copy in a
// private folder, watched with inotify on a thread of its own, each save
// sent back through the same copy, reported as "sftp:open-with".

#include "base/error.h"
#include "base/mutex.h"
#include "sftp/transfer.h"
#include "sftp/transfer_copy.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::ssh {
class SSHSession;
}

namespace tarnel::sftp {

class TransferService {
public:
    struct Hooks {
        // The open SSH session of an id, or null.
        std::function<std::shared_ptr<ssh::SSHSession>(const std::string&)> session;
        std::function<void(std::string name, std::string value)> emit;
        // How many may run at once; read whenever one could start.
        std::function<int()> parallel;
        // A running transfer that moves nothing this long is on a dead
        // connection: the connection is aborted and the transfer fails.
        std::chrono::milliseconds stallLimit{std::chrono::seconds(30)};
        // Opens a local file in the desktop's program for it and calls done
        // (on any thread) once that was tried. The desktop shell's business.
        std::function<void(const std::string& path, std::function<void(Status)> done)> launch;
        // Where the copies opened in local programs go; empty picks
        // $XDG_RUNTIME_DIR/tarnel-open, else the cache folder.
        std::string openWithRoot;
        // How long the watch waits after a save for the program to finish writing.
        std::chrono::milliseconds saveSettle{300};
    };

    static constexpr int kDefaultParallel = 3;
    static constexpr int kMaxParallel = 8;
    static constexpr auto kProgressInterval = std::chrono::milliseconds(200);

    explicit TransferService(Hooks hooks);
    ~TransferService(); // cancels what runs and waits for it
    TransferService(const TransferService&) = delete;
    TransferService& operator=(const TransferService&) = delete;

    // Both return the new transfer's id; the copy starts when a place is free.
    Result<std::string> StartDownload(std::string sessionId, std::string remotePath, std::string localPath);
    Result<std::string> StartUpload(std::string sessionId, std::string localPath, std::string remotePath);
    Status Cancel(std::string id);
    // A failed transfer continues over sessionId from where it stopped.
    Status Resume(std::string id, std::string sessionId);
    Status AnswerConflict(std::string id, std::string answer, bool applyToAll);
    std::vector<TransferInfo> List();
    // Only a finished transfer; a part file it left behind goes with it.
    Status Forget(std::string id);

    // Downloads the file to a private folder, opens it in the desktop's
    // program and sends each save back; returns its id.
    Result<std::string> OpenWith(std::string sessionId, std::string remotePath);
    // After "conflict": true puts the local copy over the server's; false
    // takes the server's copy over the local one. Either way watching goes on.
    Status AnswerOpenWithConflict(std::string id, bool overwrite);
    // Stops watching and deletes the local copy; returns once it is gone.
    Status StopOpenWith(std::string id);
    // Stops every file opened from that session (it ended), without waiting.
    void StopOpenWithOfSession(const std::string& sessionId);
    // Stops every open file and waits for their copies to be deleted.
    void StopAllOpenWith();

    // The setting's text as a count: 1..8, the default when unreadable.
    static int parallelFromSetting(const std::string& text);

private:
    struct Job;
    class Host;
    struct OpenFile;
    class OpenFileHost;

    Result<std::string> add(std::string direction, std::string sessionId, std::string localPath, std::string remotePath);
    Result<std::shared_ptr<Job>> find(const std::string& id) REQUIRES(mu_);
    // Starts queued transfers while places are free.
    void schedule() EXCLUDES(mu_);
    void run(std::shared_ptr<Job> job) EXCLUDES(mu_);
    // The session by id, unless it is gone or has ended: a sentence then.
    Result<std::shared_ptr<ssh::SSHSession>> liveSession(const std::string& sessionId) const;
    void emit(const TransferInfo& info);
    // Aborts the connections of stalled transfers until the service stops.
    void watch() EXCLUDES(mu_);

    // The life of one open file, on its own thread (transfer_open_with.cpp).
    void runOpenFile(std::shared_ptr<OpenFile> file) EXCLUDES(mu_);
    void emitOpenFile(OpenFile& file) EXCLUDES(mu_);
    void setOpenFileState(OpenFile& file, std::string state, std::string error = "") EXCLUDES(mu_);
    Result<std::shared_ptr<OpenFile>> findOpenFile(const std::string& id) REQUIRES(mu_);
    void stopOpenFile(OpenFile& file) REQUIRES(mu_);

    Hooks hooks_;
    Mutex mu_;
    std::condition_variable answered_;
    std::vector<std::shared_ptr<Job>> jobs_ GUARDED_BY(mu_); // oldest first
    int running_ GUARDED_BY(mu_) = 0;
    int nextId_ GUARDED_BY(mu_) = 1;
    std::vector<std::shared_ptr<OpenFile>> openFiles_ GUARDED_BY(mu_);
    int nextOpenId_ GUARDED_BY(mu_) = 1;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::condition_variable stop_;
    std::thread watcher_; // last: started once the rest is ready
};

} // namespace tarnel::sftp

#pragma once
// File access on the remote hosts of open SSH sessions: one SFTP client per
// SSH session id. The map's lock is held only to find, add or take out a
// client, never while a request is on the network.

#include "base/error.h"
#include "sftp/file_entry.h"
#include "sftp/sftp_client.h"
#include "sftp/sftp_file.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include "base/mutex.h"
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnel::sftp {

// A file as the editor holds it: its text and what it was on the server.
struct TextFile {
    std::string text;
    std::int64_t size = 0;
    std::string modTime; // as FileEntry::ModTime
};
void to_json(nlohmann::json& j, const TextFile& f);

// What a write left on the server.
struct WrittenFile {
    std::int64_t size = 0;
    std::string modTime;
};
void to_json(nlohmann::json& j, const WrittenFile& f);

class SFTPService {
public:
    // The largest file ReadFile loads (an editor's whole buffer).
    static constexpr std::int64_t kMaxEditSize = 5242880;

    SFTPService() = default;
    SFTPService(const SFTPService&) = delete;
    SFTPService& operator=(const SFTPService&) = delete;

    // Stores client under sessionID, replacing (without closing) any other.
    void RegisterClient(const std::string& sessionID, std::shared_ptr<SFTPClient> client);
    // Takes the session's client out and closes it; an unknown id is ignored.
    void RemoveClient(const std::string& sessionID);

    // Every path argument is a remote path as UTF-8 text or in the raw form
    // of rawPathForm (for names that are not UTF-8). Error texts show paths
    // as displayText does.

    Result<std::vector<FileEntry>> List(const std::string& sessionID, const std::string& path);
    // The file's bytes, unchanged, up to kMaxEditSize.
    Result<std::string> ReadFile(const std::string& sessionID, const std::string& path);
    Status WriteFile(const std::string& sessionID, const std::string& path, const std::string& content);
    // The editor's reading: refused for a file over kMaxEditSize or one that
    // is not UTF-8, since the editor would change its bytes.
    Result<TextFile> ReadTextFile(const std::string& sessionID, const std::string& path);
    // Writes text unless the server's file is no longer what the editor
    // read (expectations given and not met): then the error starts with
    // "CHANGED_ON_SERVER:". Without expectations it writes unconditionally.
    Result<WrittenFile> WriteTextFile(const std::string& sessionID, const std::string& path, const std::string& text,
        std::optional<std::string> expectedModTime, std::optional<std::int64_t> expectedSize);
    Status Mkdir(const std::string& sessionID, const std::string& path);
    // Removes a file, an empty directory or a symbolic link itself (never
    // what the link points to).
    Status Delete(const std::string& sessionID, const std::string& path);
    Status Rename(const std::string& sessionID, const std::string& oldPath, const std::string& newPath);
    Result<FileEntry> Stat(const std::string& sessionID, const std::string& path);

    // Streams a whole file of any size to sink, in order, without holding it
    // in memory: the download of the file browser. Errors as ReadFile's
    // ("open %s: %w", "read %s: %w").
    Status Download(const std::string& sessionID, const std::string& path, const SFTPFile::Sink& sink);

private:
    Result<std::shared_ptr<SFTPClient>> client(const std::string& sessionID) const;

    mutable SharedMutex mu_;
    std::unordered_map<std::string, std::shared_ptr<SFTPClient>> clients_ GUARDED_BY(mu_);
};

} // namespace tarnel::sftp

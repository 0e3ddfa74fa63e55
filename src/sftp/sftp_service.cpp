/*
 * Carries out file requests against the remote host of one SSH session, named by its id. Requests
 * share a path: the path argument is converted first, then the session's client is looked up in a
 * map under a reader lock, and the network work runs on that shared client after the lock is gone.
 * Each failing step returns early with a prefix naming the operation and the displayable path. The
 * editor's read and write build on the plain ones and add size, encoding and change checks, so a
 * client must be registered before any of them can succeed.
 */
#include "sftp/sftp_service.h"

#include <nlohmann/json.hpp>

#include <mutex>

namespace tarnel::sftp {
namespace {

FileEntry toEntry(const RemoteAttributes& a, std::string name, std::string path)
{
    FileEntry e;
    e.Name = std::move(name);
    e.Path = std::move(path);
    // The remote size is unsigned, so a value above INT64_MAX is capped there instead of turning
    // negative in the signed field.
    e.Size = a.size > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(a.size);
    e.IsDir = a.isDir;
    e.Permissions = permissionsText(a.mode);
    e.ModTime = modTimeText(a.modTime);
    return e;
}

} // namespace

// nlohmann::json finds this overload by argument-dependent lookup, so it has to stay in the
// namespace of TextFile.
void to_json(nlohmann::json& j, const TextFile& f)
{
    j = nlohmann::json{{"text", f.text}, {"size", f.size}, {"modTime", f.modTime}};
}

void to_json(nlohmann::json& j, const WrittenFile& f) { j = nlohmann::json{{"size", f.size}, {"modTime", f.modTime}}; }

void SFTPService::RegisterClient(const std::string& sessionID, std::shared_ptr<SFTPClient> client)
{
    WriterLock lock(mu_);
    clients_[sessionID] = std::move(client);
}

void SFTPService::RemoveClient(const std::string& sessionID)
{
    // Declared outside the locked block so that the client outlives the map entry and can be
    // closed after the lock is released.
    std::shared_ptr<SFTPClient> removed;
    {
        WriterLock lock(mu_);
        auto it = clients_.find(sessionID);
        if (it == clients_.end()) return;
        removed = std::move(it->second);
        clients_.erase(it);
    }
    // Closing talks to the server: the map's lock is already released.
    if (removed) removed->Close();
}

Result<std::shared_ptr<SFTPClient>> SFTPService::client(const std::string& sessionID) const
{
    ReaderLock lock(mu_);
    auto it = clients_.find(sessionID);
    // A null pointer stored under the id counts as no client, so callers can use a successful
    // result without checking it.
    if (it == clients_.end() || !it->second) return Error("no SFTP client for session " + sessionID);
    // The caller gets its own reference: a concurrent RemoveClient may close the client, but
    // cannot destroy it while the caller's request still uses it.
    return it->second;
}

Result<std::vector<FileEntry>> SFTPService::List(const std::string& sessionID, const std::string& pathArg)
{
    auto path = TRY_WRAP(remotePath(pathArg), "read directory");
    const std::string shown = displayText(path);
    auto sftp = TRY(client(sessionID));
    auto listing = TRY_WRAP(sftp->ReadDir(path), "read directory " + shown);
    std::vector<FileEntry> entries;
    entries.reserve(listing.size());
    for (auto& a : listing) {
        // Built before the next statement moves a.name away; swapping the two would join the
        // directory with a moved-from name.
        std::string entryPath = joinPath(path, a.name);
        entries.push_back(toEntry(a, std::move(a.name), std::move(entryPath)));
    }
    sortListing(entries);
    return entries;
}

Result<std::string> SFTPService::ReadFile(const std::string& sessionID, const std::string& pathArg)
{
    auto path = TRY_WRAP(remotePath(pathArg), "read file");
    const std::string shown = displayText(path);
    auto sftp = TRY(client(sessionID));
    auto attributes = TRY_WRAP(sftp->Stat(path), "stat " + shown);
    if (attributes.isDir) return Error(shown + " is a directory");
    // The limit itself is allowed: 5242880 bytes pass, 5242881 are refused before the file is
    // opened.
    if (attributes.size > static_cast<std::uint64_t>(kMaxEditSize))
        return Error("file " + shown + " is " + std::to_string(attributes.size) + " bytes, exceeds max edit size of " +
                     std::to_string(kMaxEditSize) + " bytes");

    auto file = TRY_WRAP(sftp->OpenForReading(path), "open " + shown);
    std::string content;
    // The check above bounds this reservation, so a huge size reported by the server cannot
    // trigger a huge allocation.
    content.reserve(static_cast<std::size_t>(attributes.size));
    // The size came from the stat; a file that grows in the meantime (or a
    // server that lies) still cannot make the read exceed the limit.
    Status read = file->ReadAll(
        [&](std::string_view bytes) -> Status {
            // Tested before appending, so content never passes the limit. With 5242000 bytes held,
            // a chunk of 1000 would make 5243000, and the error ends the read.
            if (content.size() + bytes.size() > static_cast<std::size_t>(kMaxEditSize))
                return Error("file grew beyond the max edit size of " + std::to_string(kMaxEditSize) + " bytes");
            content.append(bytes);
            return ok();
        },
        attributes.size);
    // The read's status is kept and checked only after this, so the file is closed on failure too.
    file->Close();
    TRY_STATUS_WRAP(read, "read " + shown);
    return content;
}

// Unlike ReadFile it has no size limit, as the bytes go straight to sink and are not collected
// here.
Status SFTPService::Download(const std::string& sessionID, const std::string& pathArg, const SFTPFile::Sink& sink)
{
    auto path = TRY_WRAP(remotePath(pathArg), "download");
    const std::string shown = displayText(path);
    auto sftp = TRY(client(sessionID));
    auto file = TRY_WRAP(sftp->OpenForReading(path), "open " + shown);
    // The size only lets the reads run ahead; without it they still reach the end.
    auto attributes = sftp->Stat(path);
    Status read = file->ReadAll(sink, attributes.ok() ? attributes->size : 0);
    file->Close();
    TRY_STATUS_WRAP(read, "read " + shown);
    return ok();
}

Status SFTPService::WriteFile(const std::string& sessionID, const std::string& pathArg, const std::string& content)
{
    auto path = TRY_WRAP(remotePath(pathArg), "write file");
    const std::string shown = displayText(path);
    auto sftp = TRY(client(sessionID));
    auto file = TRY_WRAP(sftp->Create(path), "create " + shown);
    // The result is held back until the file is closed; returning at once on an error would skip
    // the explicit close.
    Status written = file->WriteAll(content);
    file->Close(); // a close error is not reported
    TRY_STATUS_WRAP(written, "write " + shown);
    return ok();
}

Result<TextFile> SFTPService::ReadTextFile(const std::string& sessionID, const std::string& pathArg)
{
    auto path = TRY_WRAP(remotePath(pathArg), "read file");
    const std::string shown = displayText(path);
    auto sftp = TRY(client(sessionID));
    auto attributes = TRY_WRAP(sftp->Stat(path), "stat " + shown);
    if (attributes.isDir) return Error(shown + " is a folder; the editor opens files.");
    // ReadFile applies the same limit with its own stat; checking here first gives the user the
    // editor's wording.
    if (attributes.size > static_cast<std::uint64_t>(kMaxEditSize))
        return Error(shown + " is larger than 5 MiB, too large for the editor. Download it instead.");
    std::string bytes = TRY(ReadFile(sessionID, path));
    // Text that is valid UTF-8 comes back from displayText unchanged.
    if (displayText(bytes) != bytes)
        return Error(shown + " is not UTF-8 text; the editor would change its bytes. Download it instead.");
    TextFile f;
    // Counted from the bytes loaded, not taken from the stat, and read before the move below
    // empties the string.
    f.size = static_cast<std::int64_t>(bytes.size());
    f.text = std::move(bytes);
    // This time comes from the stat made before the read, so a later change of the file can show
    // up as a mismatch when the text is saved.
    f.modTime = modTimeText(attributes.modTime);
    return f;
}

Result<WrittenFile> SFTPService::WriteTextFile(const std::string& sessionID, const std::string& pathArg,
    const std::string& text, std::optional<std::string> expectedModTime, std::optional<std::int64_t> expectedSize)
{
    auto path = TRY_WRAP(remotePath(pathArg), "write file");
    const std::string shown = displayText(path);
    auto sftp = TRY(client(sessionID));
    // One expectation is enough to trigger the check, and the one left out counts as met below.
    if (expectedModTime || expectedSize) {
        auto now = sftp->Stat(path);
        if (!now.ok()) {
            // A missing file is recognised only by this name in the error's text, so SFTPClient's
            // messages must keep it. Any other failure is passed on as a stat error, not as a
            // change.
            if (now.error().message().find("SSH_FX_NO_SUCH_FILE") == std::string::npos)
                return wrap("stat " + shown, std::move(now).error());
            return Error("CHANGED_ON_SERVER: " + shown + " was removed from the server since it was opened.");
        }
        // Times are compared as text, so the expected value must be in modTimeText's form, as
        // ReadTextFile and WriteTextFile return it.
        std::string modTime = modTimeText(now->modTime);
        bool sameTime = !expectedModTime || *expectedModTime == modTime;
        bool sameSize = !expectedSize || static_cast<std::uint64_t>(*expectedSize) == now->size;
        if (!sameTime || !sameSize)
            return Error("CHANGED_ON_SERVER: " + shown + " changed on the server since it was opened (now " +
                         std::to_string(now->size) + " bytes, modified " + modTime + ").");
    }
    TRY_STATUS(WriteFile(sessionID, path, text));
    // Asked again after the write, so the caller can pass the returned size and time as
    // expectations for its next save.
    auto after = TRY_WRAP(sftp->Stat(path), "stat " + shown);
    return WrittenFile{static_cast<std::int64_t>(after.size), modTimeText(after.modTime)};
}

Status SFTPService::Mkdir(const std::string& sessionID, const std::string& pathArg)
{
    auto path = TRY_WRAP(remotePath(pathArg), "mkdir");
    auto sftp = TRY(client(sessionID));
    TRY_STATUS_WRAP(sftp->Mkdir(path), "mkdir " + displayText(path));
    return ok();
}

Status SFTPService::Delete(const std::string& sessionID, const std::string& pathArg)
{
    auto path = TRY_WRAP(remotePath(pathArg), "delete");
    const std::string shown = displayText(path);
    auto sftp = TRY(client(sessionID));
    // The entry itself, not what a link points to: deleting a link removes
    // the link, dangling or not, and never its target.
    auto attributes = TRY_WRAP(sftp->Lstat(path), "stat " + shown);
    // SFTP has separate requests for directories and other entries. Lstat describes a link itself,
    // so a link to a directory takes the Remove branch.
    if (attributes.isDir) {
        TRY_STATUS_WRAP(sftp->RemoveDirectory(path), "remove directory " + shown);
    } else {
        TRY_STATUS_WRAP(sftp->Remove(path), "remove " + shown);
    }
    return ok();
}

Status SFTPService::Rename(const std::string& sessionID, const std::string& oldArg, const std::string& newArg)
{
    // Both paths are converted before the client is looked up, so a bad path is reported even when
    // the session has no client.
    auto oldPath = TRY_WRAP(remotePath(oldArg), "rename");
    auto newPath = TRY_WRAP(remotePath(newArg), "rename");
    auto sftp = TRY(client(sessionID));
    TRY_STATUS_WRAP(sftp->Rename(oldPath, newPath), "rename " + displayText(oldPath) + " to " + displayText(newPath));
    return ok();
}

Result<FileEntry> SFTPService::Stat(const std::string& sessionID, const std::string& pathArg)
{
    auto path = TRY_WRAP(remotePath(pathArg), "stat");
    auto sftp = TRY(client(sessionID));
    auto attributes = TRY_WRAP(sftp->Stat(path), "stat " + displayText(path));
    // A stat answer carries attributes but no name, so the name is taken from the end of the path.
    return toEntry(attributes, baseName(path), path);
}

} // namespace tarnel::sftp

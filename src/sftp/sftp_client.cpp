/*
 * Runs SFTP requests through libssh over a shared SSH session, each within a hold of that
 * session's lock. Open starts the subsystem and builds the client; after that, requests go through
 * call, and requestError words a failure while the lock is still held, because libssh keeps its
 * error state on the session. Replies are copied into RemoteAttributes and libssh's own structures
 * freed at once. ReadDir takes the lock anew for each entry, so other users of the session can get
 * in between. Close may be called repeatedly, and the destructor calls it too.
 */
#include "sftp/sftp_client.h"

#include "base/allocator.h"
#include "sftp/sftp_file.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarnel::sftp {
namespace {

// Returns null for a code not listed, and requestError then prints the number instead.
const char* statusName(int code)
{
    switch (code) {
    case SSH_FX_EOF: return "SSH_FX_EOF";
    case SSH_FX_NO_SUCH_FILE: return "SSH_FX_NO_SUCH_FILE";
    case SSH_FX_PERMISSION_DENIED: return "SSH_FX_PERMISSION_DENIED";
    case SSH_FX_FAILURE: return "SSH_FX_FAILURE";
    case SSH_FX_BAD_MESSAGE: return "SSH_FX_BAD_MESSAGE";
    case SSH_FX_NO_CONNECTION: return "SSH_FX_NO_CONNECTION";
    case SSH_FX_CONNECTION_LOST: return "SSH_FX_CONNECTION_LOST";
    case SSH_FX_OP_UNSUPPORTED: return "SSH_FX_OP_UNSUPPORTED";
    case SSH_FX_INVALID_HANDLE: return "SSH_FX_INVALID_HANDLE";
    case SSH_FX_NO_SUCH_PATH: return "SSH_FX_NO_SUCH_PATH";
    case SSH_FX_FILE_ALREADY_EXISTS: return "SSH_FX_FILE_ALREADY_EXISTS";
    case SSH_FX_WRITE_PROTECT: return "SSH_FX_WRITE_PROTECT";
    case SSH_FX_NO_MEDIA: return "SSH_FX_NO_MEDIA";
    default: return nullptr;
    }
}

RemoteAttributes fromAttributes(const sftp_attributes_struct& a)
{
    RemoteAttributes r;
    if (a.name) r.name = a.name;
    // The flags say which fields the server sent; a field without its flag is not copied and keeps
    // the default in RemoteAttributes.
    if (a.flags & SSH_FILEXFER_ATTR_SIZE) r.size = a.size;
    if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        r.mode = a.permissions;
        // The mask removes the permission bits before the comparison: 040755 becomes 040000, a
        // directory. Without permissions, the separate type field decides.
        r.isDir = (a.permissions & SSH_S_IFMT) == SSH_S_IFDIR;
    } else {
        r.isDir = a.type == SSH_FILEXFER_TYPE_DIRECTORY;
    }
    // Protocol version 3 carries 32-bit times; later versions fill mtime64.
    if (a.mtime64 != 0) r.modTime = static_cast<std::int64_t>(std::min<std::uint64_t>(a.mtime64, std::numeric_limits<std::int64_t>::max()));
    else if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) r.modTime = a.mtime;
    return r;
}

// Frees a directory handle without a request: the channel it belongs to is
// gone, so sftp_closedir cannot be used.
void discardDirectory(sftp_dir dir)
{
    // Frees the members before the structure that points to them. The caller must not use dir
    // afterwards.
    ssh_string_free(dir->handle);
    ssh_buffer_free(dir->buffer);
    std::free(dir->name);
    std::free(dir);
}

} // namespace

void SFTPClient::beginRequest(sftp_session_struct* sftp)
{
    // libssh keeps the code of the last server status. Without this reset, a request that fails on
    // the connection could be reported with the status of an earlier one.
    sftp->errnum = SSH_FX_OK;
}

Error SFTPClient::requestError(sftp_session_struct* sftp)
{
    std::string text = ssh_get_error(sftp->session);
    int code = sftp_get_error(sftp);
    // A code other than OK means that the server answered with a status: "SFTP server: Permission
    // denied" becomes "Permission denied (SSH_FX_PERMISSION_DENIED)", and an unlisted code 31 ends
    // in "(status 31)". Otherwise the session's own error text is used.
    if (code != SSH_FX_OK) {
        // libssh words a server status as "SFTP server: <message>".
        static constexpr std::string_view prefix = "SFTP server: ";
        if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
        if (text.empty()) text = "request failed";
        const char* name = statusName(code);
        return Error(text + " (" + (name ? name : "status " + std::to_string(code)) + ")");
    }
    return Error(text.empty() ? "the SFTP request failed" : text);
}

Result<std::shared_ptr<SFTPClient>> SFTPClient::Open(std::shared_ptr<ssh::SSHSession> session, ListingLimits limits)
{
    if (!session) return Error("no SSH session");
    keepFreedMemoryForReuse();
    std::string failure;
    // Opening the channel, starting the subsystem and the version exchange
    // are a few round trips in one hold of the lock.
    ssh::SftpHandle sftp = session->withSession(
        [&](ssh_session_struct* ssh) {
            ssh::SftpHandle s(sftp_new(ssh));
            if (!s || sftp_init(s.get()) != SSH_OK) {
                // The text is read before the handle is released and while the lock is held, so no
                // other use of the session can replace it.
                failure = ssh_get_error(ssh);
                s.reset();
            }
            return s;
        },
        ssh::SftpHandle());
    // On a closed session the lambda does not run: withSession returns the empty handle and
    // failure stays empty, which selects the second wording.
    if (!sftp) return Error("start SFTP subsystem: " + (failure.empty() ? std::string("the SSH connection is closed") : failure));
    // The client must be owned by a shared_ptr, because open calls shared_from_this.
    return std::shared_ptr<SFTPClient>(new SFTPClient(std::move(session), std::move(sftp), limits));
}

SFTPClient::SFTPClient(std::shared_ptr<ssh::SSHSession> session, ssh::SftpHandle sftp, ListingLimits limits)
    : session_(std::move(session)), limits_(limits), sftp_(std::move(sftp))
{
}

SFTPClient::~SFTPClient()
{
    Close();
}

void SFTPClient::Close()
{
    bool freed = session_->withSession(
        [&](ssh_session_struct*) {
            // The exchange tests and sets the flag in one step, so only the first Close releases
            // the handle. The lambda returns true for later calls as well, since the result only
            // tells whether it ran.
            if (!closed_.exchange(true)) sftp_.reset();
            return true;
        },
        false);
    if (freed) return;
    // The connection is closed and libssh freed our channel with it: free the
    // rest without touching the channel. Nothing else uses the client now,
    // since every request goes through withSession, which no longer runs.
    if (!closed_.exchange(true)) ssh::discardOrphaned(sftp_);
}

Result<std::vector<RemoteAttributes>> SFTPClient::ReadDir(const std::string& path)
{
    // From here on dir must be released on every way out, so the loop below records a failure and
    // breaks instead of returning.
    sftp_dir dir = TRY(call<sftp_dir>([&](sftp_session s) -> Result<sftp_dir> {
        sftp_dir d = sftp_opendir(s, path.c_str());
        if (!d) return requestError(s);
        return d;
    }));

    // One entry per hold of the lock: libssh asks the server for the next
    // batch of names when the last one is used up.
    std::vector<RemoteAttributes> entries;
    std::size_t bytes = 0;
    Status failure;
    for (;;) {
        auto next = call<bool>([&](sftp_session s) -> Result<bool> {
            sftp_attributes a = sftp_readdir(s, dir);
            // A null entry means either the end of the directory or a failure; sftp_dir_eof tells
            // them apart.
            if (!a) {
                if (sftp_dir_eof(dir)) return false;
                return requestError(s);
            }
            RemoteAttributes r = fromAttributes(*a);
            // The long name is not kept, but libssh holds and parses it for each entry, so it
            // counts towards the byte limit. It must be measured before the attributes are freed.
            std::size_t longName = a->longname ? std::strlen(a->longname) : 0;
            sftp_attributes_free(a);
            if (r.name != "." && r.name != "..") {
                // The fixed amount per entry makes a directory of very short names count towards
                // the limit too.
                bytes += r.name.size() + longName + kAttributeBytes;
                entries.push_back(std::move(r));
            }
            return true;
        });
        if (!next.ok()) {
            failure = std::move(next).error();
            break;
        }
        if (!*next) break;
        // Checked after the entry was added: with a limit of 1000, exactly 1000 entries pass and
        // the next one ends the listing. The caller then gets an error, not a shortened list.
        if (entries.size() > limits_.entries) {
            failure = Error("more than " + std::to_string(limits_.entries) + " entries");
            break;
        }
        if (bytes > limits_.bytes) {
            failure = Error("more than " + std::to_string(limits_.bytes) + " bytes of names and attributes");
            break;
        }
    }

    auto closed = call<bool>([&](sftp_session) {
        sftp_closedir(dir);
        return Result<bool>(true);
    });
    // The lambda cannot fail by itself, so an error here means that sftp_closedir did not run and
    // dir still has to be freed.
    if (!closed.ok()) discardDirectory(dir);
    if (!failure.ok()) return std::move(failure).error();
    return entries;
}

// Follows symbolic links, so the result describes the target; Lstat describes the link itself.
Result<RemoteAttributes> SFTPClient::Stat(const std::string& path)
{
    return call<RemoteAttributes>([&](sftp_session s) -> Result<RemoteAttributes> {
        sftp_attributes a = sftp_stat(s, path.c_str());
        if (!a) return requestError(s);
        RemoteAttributes r = fromAttributes(*a);
        sftp_attributes_free(a);
        return r;
    });
}

Result<RemoteAttributes> SFTPClient::Lstat(const std::string& path)
{
    return call<RemoteAttributes>([&](sftp_session s) -> Result<RemoteAttributes> {
        sftp_attributes a = sftp_lstat(s, path.c_str());
        if (!a) return requestError(s);
        RemoteAttributes r = fromAttributes(*a);
        sftp_attributes_free(a);
        return r;
    });
}

Result<std::unique_ptr<SFTPFile>> SFTPClient::open(const std::string& path, int flags, unsigned mode)
{
    sftp_file file = TRY(call<sftp_file>([&](sftp_session s) -> Result<sftp_file> {
        sftp_file f = sftp_open(s, path.c_str(), flags, static_cast<mode_t>(mode));
        if (!f) return requestError(s);
        return f;
    }));
    // The raw handle gets its owner here. The file also receives a shared pointer to this client,
    // whose SFTP channel it depends on.
    return std::make_unique<SFTPFile>(shared_from_this(), ssh::SftpFileHandle(file));
}

Result<std::unique_ptr<SFTPFile>> SFTPClient::OpenForReading(const std::string& path)
{
    // The mode is 0 because an open without O_CREAT creates nothing.
    return open(path, O_RDONLY, 0);
}

// An existing file is emptied by the open itself, before anything is written to it.
Result<std::unique_ptr<SFTPFile>> SFTPClient::Create(const std::string& path)
{
    // libssh always sends a mode with an open; 0666 is what OpenSSH's server
    // uses when none is sent, so a new file gets the server's default (its
    // umask applies).
    return open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Status SFTPClient::request(const std::function<int(sftp_session_struct*)>& f)
{
    auto r = call<bool>([&](sftp_session s) -> Result<bool> {
        // Serves the calls that return just a status. The error is fetched inside the same hold of
        // the lock as the request it belongs to.
        if (f(s) != SSH_OK) return requestError(s);
        return true;
    });
    if (!r.ok()) return std::move(r).error();
    return ok();
}

Status SFTPClient::Mkdir(const std::string& path)
{
    // 0777 is the widest mode; the server can narrow it with its umask.
    return request([&](sftp_session s) { return sftp_mkdir(s, path.c_str(), 0777); });
}

Status SFTPClient::Remove(const std::string& path)
{
    return request([&](sftp_session s) { return sftp_unlink(s, path.c_str()); });
}

Status SFTPClient::RemoveDirectory(const std::string& path)
{
    // Servers refuse this for a directory that is not empty, so its contents have to be removed
    // first.
    return request([&](sftp_session s) { return sftp_rmdir(s, path.c_str()); });
}

Status SFTPClient::Rename(const std::string& from, const std::string& to)
{
    return request([&](sftp_session s) { return sftp_rename(s, from.c_str(), to.c_str()); });
}

} // namespace tarnel::sftp

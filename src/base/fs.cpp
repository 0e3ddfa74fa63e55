/*
 * Wraps a few file-system and environment calls, putting the failed call, the path and the errno
 * text into an Error, and handles paths as plain text without touching the disk. makeDirs climbs
 * with dirName until it meets an existing parent, then creates folders on the way back down.
 */
#include "base/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::fs {

Status makeDirs(const std::string& dir, unsigned mode)
{
    if (dir.empty()) return ok();
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return ok();
        return Error("mkdir " + dir + ": not a directory");
    }
    std::string parent = dirName(dir);
    if (parent != dir && parent != "." && parent != "/") TRY_STATUS(makeDirs(parent, mode));
    // EEXIST is accepted because another process may create the folder between the stat above and
    // this call.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return Error("mkdir " + dir + ": " + std::strerror(errno));
    return ok();
}

Result<bool> restrictMode(const std::string& path, unsigned mode)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return Error("stat " + path + ": " + std::strerror(errno));
    }
    mode_t current = st.st_mode & 07777;
    // Bits are only removed: 0644 against 0600 has 0044 too many and becomes 0600, while 0400
    // stays as it is.
    if ((current & ~static_cast<mode_t>(mode)) == 0) return false;
    if (::chmod(path.c_str(), current & static_cast<mode_t>(mode)) != 0)
        return Error("chmod " + path + ": " + std::strerror(errno));
    return true;
}

std::string dirName(const std::string& path)
{
    // Trailing slashes go first, so "/a/b/" gives "/a", not "/a/b".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    p.resize(slash);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string join(const std::string& a, const std::string& b)
{
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

std::optional<std::string> homeDir()
{
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    return std::nullopt;
}

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace tarnel::fs

#pragma once
// One remote directory entry as callers receive it, its text forms and the
// order of a listing.
//
// Remote names are bytes, not always UTF-8. Name and Path hold them exactly;
// the JSON form shows them with U+FFFD for the bytes that are not UTF-8 and
// carries the exact bytes beside ("rawName", "rawPath"), so the page can
// name the same file in a later call whatever its name.

#include "base/error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::sftp {

struct FileEntry {
    std::string Name;        // as the listing reports it, exact bytes; for Stat the last element of the path
    std::string Path;        // the full remote path, exact bytes
    std::int64_t Size = 0;   // bytes
    bool IsDir = false;
    std::string Permissions; // "-rwxr-xr-x": a dash, then the nine permission bits
    std::string ModTime;     // UTC, "2024-03-05T14:07:09Z"
};

// {"name", "path" (as text), "rawName" (Base64 of the name's bytes), "rawPath"
// (the path in its raw form, see rawPathForm), "size", "isDir",
// "permissions", "modTime"}.
void to_json(nlohmann::json& j, const FileEntry& e);

// bytes as UTF-8 text: every byte that is not part of a valid UTF-8
// sequence becomes U+FFFD.
std::string displayText(std::string_view bytes);

// A path argument that names any bytes: a NUL (which no remote path holds)
// followed by the Base64 of the path. JSON text cannot carry bytes that are
// not UTF-8; this form can.
std::string rawPathForm(std::string_view bytes);

// The remote path a caller's argument names: the argument itself, or the
// bytes of its raw form. Fails on a malformed raw form and on a NUL inside a
// path, which would otherwise cut it short on the way to the server.
Result<std::string> remotePath(const std::string& argument);

// A dash followed by the owner, group and other "rwx" triplets of mode; the
// first character is a dash for every kind of entry.
std::string permissionsText(std::uint32_t mode);

// Seconds since 1970 in UTC as "YYYY-MM-DDTHH:MM:SSZ".
std::string modTimeText(std::int64_t unixSeconds);

// The path of an entry named name in directory dir: "/" is put between them
// unless dir already ends with one; an empty dir gives "/" + name.
std::string joinPath(const std::string& dir, const std::string& name);

// The last element of a path ("/a/b" -> "b", "/a/b/" -> "b", "/" -> "/").
std::string baseName(const std::string& path);

// Directories first, then names compared byte by byte after Unicode
// lower-casing. Entries whose lower-cased names are equal have no set order.
void sortListing(std::vector<FileEntry>& entries);

} // namespace tarnel::sftp

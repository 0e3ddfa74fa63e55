#pragma once
// One remote directory entry as callers receive it, its text forms and the
// order of a listing.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::sftp {

struct FileEntry {
    std::string Name;        // as the listing reports it; for Stat the last element of the path
    std::string Path;        // the full remote path
    std::int64_t Size = 0;   // bytes
    bool IsDir = false;
    std::string Permissions; // "-rwxr-xr-x": a dash, then the nine permission bits
    std::string ModTime;     // UTC, "2024-03-05T14:07:09Z"
};

void to_json(nlohmann::json& j, const FileEntry& e);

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

#include "sftp/file_entry.h"

#include "base/unicode_lower.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tarnel::sftp {

void to_json(nlohmann::json& j, const FileEntry& e)
{
    j = nlohmann::json{{"name", e.Name}, {"path", e.Path}, {"size", e.Size}, {"isDir", e.IsDir},
        {"permissions", e.Permissions}, {"modTime", e.ModTime}};
}

std::string permissionsText(std::uint32_t mode)
{
    std::string text = "-";
    static const char rwx[] = "rwx";
    for (int bit = 8; bit >= 0; --bit) text.push_back((mode >> bit) & 1 ? rwx[(8 - bit) % 3] : '-');
    return text;
}

std::string modTimeText(std::int64_t unixSeconds)
{
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) return "1970-01-01T00:00:00Z";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
        tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string joinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty()) return "/" + name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string baseName(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? "." : "/";
    std::size_t start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

void sortListing(std::vector<FileEntry>& entries)
{
    // Lower-case each name once rather than in every comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(toLowerUTF8(entries[i].Name), i);
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        bool aDir = entries[a.second].IsDir, bDir = entries[b.second].IsDir;
        if (aDir != bDir) return aDir;
        return a.first < b.first; // std::string compares as unsigned bytes
    });
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    entries = std::move(sorted);
}

} // namespace tarnel::sftp

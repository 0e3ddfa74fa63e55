/*
 * Turns remote directory entries into the forms callers see and reads path arguments back. A name
 * goes out twice, as readable text and as exact bytes in Base64; remotePath undoes the raw form,
 * so a path survives the trip through JSON unchanged. The remaining functions are plain text
 * helpers for permissions, times and paths, plus the sort of a listing.
 */
#include "sftp/file_entry.h"

#include "base/encoding.h"
#include "base/unicode_lower.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tarnel::sftp {

void to_json(nlohmann::json& j, const FileEntry& e)
{
    j = nlohmann::json{{"name", displayText(e.Name)}, {"path", displayText(e.Path)}, {"rawName", base64Encode(e.Name)},
        {"rawPath", rawPathForm(e.Path)}, {"size", e.Size}, {"isDir", e.IsDir}, {"permissions", e.Permissions},
        {"modTime", e.ModTime}};
}

namespace {

// The length of the valid UTF-8 sequence at the start of s, 0 when there is
// none (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view s)
{
    // Reads the first byte without a size check, so s must not be empty; displayText's loop
    // ensures that.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = byte(0);
    if (b < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // the range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms.
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    if (byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return n;
}

} // namespace

std::string displayText(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t n = utf8SequenceLength(bytes);
        if (n == 0) {
            // Only one byte is skipped, so the byte after a broken start is examined afresh: 61 C3
            // 28 gives "a", U+FFFD and "(".
            text += "\xEF\xBF\xBD";
            n = 1;
        } else {
            text.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return text;
}

std::string rawPathForm(std::string_view bytes)
{
    return std::string(1, '\0') + base64Encode(bytes);
}

Result<std::string> remotePath(const std::string& argument)
{
    if (argument.empty() || argument[0] != '\0') {
        if (argument.find('\0') != std::string::npos) return Error("a path cannot hold a NUL character");
        return argument;
    }
    auto bytes = base64Decode(std::string_view(argument).substr(1));
    if (!bytes) return Error("malformed raw path: not Base64 after the NUL");
    // Checked again after decoding, because Base64 can carry a NUL that the encoded text does not
    // show.
    if (bytes->find('\0') != std::string::npos) return Error("a path cannot hold a NUL character");
    return std::move(*bytes);
}

std::string permissionsText(std::uint32_t mode)
{
    std::string text = "-";
    static const char rwx[] = "rwx";
    // Walks from the owner's read bit down to the others' execute bit: 0754 gives "-rwxr-xr--".
    // Higher bits, such as the file type, are ignored.
    for (int bit = 8; bit >= 0; --bit) text.push_back((mode >> bit) & 1 ? rwx[(8 - bit) % 3] : '-');
    return text;
}

std::string modTimeText(std::int64_t unixSeconds)
{
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // gmtime_r fails when the year does not fit its field; the epoch stands in for such a time.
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
    // Skips trailing slashes: in "/a/b/" end is 3 and start is 3, which leaves "b". A path of
    // slashes alone gives "/", an empty one ".".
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
    // Moved only after the sort is done, since the comparison reads IsDir from entries through the
    // stored index.
    for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
    entries = std::move(sorted);
}

} // namespace tarnel::sftp

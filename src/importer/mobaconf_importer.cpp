#include "importer/mobaconf_importer.h"

#include "importer/putty_host_key.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tarnel::importer {
namespace {

using plugin::ImportConnection;
using plugin::ImportGroup;
using plugin::ImportHostKey;
using plugin::ImportResult;
using plugin::ImportSkip;
using plugin::ImportTheme;

constexpr std::string_view kWhite = " \t\n\v\f\r";

std::string_view trim(std::string_view s)
{
    auto b = s.find_first_not_of(kWhite);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(kWhite);
    return s.substr(b, e - b + 1);
}

// A decimal integer with an optional sign and nothing else; nothing when the
// text is not one or does not fit in 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view s)
{
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                   : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (n > (limit - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

// A TCP port, 1 to 65535.
std::optional<int> parsePort(std::string_view s)
{
    auto n = parseDecimal(s);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    return static_cast<int>(*n);
}

// Lower-case hexadecimal of at least two digits, with a minus sign in front
// of negative numbers.
std::string hexByte(std::int64_t n)
{
    std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[u & 0xf]);
        u >>= 4;
    } while (u);
    if (n < 0) return "-" + digits;
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    return digits;
}

// The port field: empty, 0 or not a number mean the protocol's default
// (nothing comes back); a number outside 1..65535 is an error.
Result<std::optional<int>> decodePort(std::string_view s)
{
    if (s.empty()) return std::optional<int>();
    std::string_view digits = s;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::optional<int>();
    auto n = parseDecimal(s);
    if (n && *n == 0) return std::optional<int>();
    if (auto port = parsePort(s)) return std::optional<int>(*port);
    return Error("port " + std::string(s) + " is outside 1 to 65535");
}

// One saved session: "<ignored>#<code>#<field0>%<host>%<port>%<user>%...".
// The error says why the line is not one that can be used.
Result<ImportConnection> decodeSession(std::string_view value)
{
    auto first = value.find('#');
    if (first == std::string_view::npos) return Error("not a saved session");
    auto second = value.find('#', first + 1);
    if (second == std::string_view::npos) return Error("not a saved session");
    std::string_view code = value.substr(first + 1, second - first - 1);

    ImportConnection c;
    if (code == "109") {
        c.Protocol = "ssh";
        c.Port = 22;
    } else if (code == "91") {
        c.Protocol = "rdp";
        c.Port = 3389;
    } else {
        return Error("unknown protocol code " + std::string(code));
    }

    // Only fields 1 to 3 are used; the rest is never split.
    std::string_view rest = value.substr(second + 1);
    std::array<std::string_view, 4> fields;
    std::size_t count = 0;
    while (count < fields.size()) {
        auto pct = rest.find('%');
        fields[count++] = rest.substr(0, pct);
        if (pct == std::string_view::npos) break;
        rest.remove_prefix(pct + 1);
    }
    if (count < 2 || fields[1].empty()) return Error("no host name");

    c.Hostname = std::string(fields[1]);
    if (count > 2) {
        auto port = TRY(decodePort(fields[2]));
        if (port) c.Port = *port;
    }
    if (count > 3) c.Username = std::string(fields[3]);
    return c;
}

// "ssh-ed25519@22:host" -> key type, port, host; the value is PuTTY's form of
// the public key, turned into a fingerprint here.
Result<ImportHostKey> decodeHostKey(std::string_view key, std::string_view value)
{
    auto at = key.find('@');
    if (at == std::string_view::npos) return Error("not a host key entry");
    std::string_view after = key.substr(at + 1);
    auto colon = after.find(':');
    if (colon == std::string_view::npos) return Error("not a host key entry");
    auto port = parsePort(after.substr(0, colon));
    if (!port) return Error("no valid port");
    auto converted = TRY(convertPuttyHostKey(key.substr(0, at), value));
    return ImportHostKey{std::string(after.substr(colon + 1)), *port, std::move(converted.keyType),
                         std::move(converted.fingerprint)};
}

// "Production\Web" -> {"Production", "Web"}; empty levels are dropped.
std::vector<std::string_view> splitFolder(std::string_view path)
{
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto bs = path.find('\\');
        auto part = trim(path.substr(0, bs));
        if (!part.empty()) out.push_back(part);
        if (bs == std::string_view::npos) break;
        path.remove_prefix(bs + 1);
    }
    return out;
}

// The "Colors" keys, in the order the theme needs them.
constexpr std::array<std::string_view, 19> kColourKeys = {
    "ForegroundColour", "BackgroundColour", "CursorColour", "Black",     "Red",         "Green",
    "Yellow",           "Blue",             "Magenta",      "Cyan",      "White",       "BoldBlack",
    "BoldRed",          "BoldGreen",        "BoldYellow",   "BoldBlue",  "BoldMagenta", "BoldCyan",
    "BoldWhite"};

// One bookmark section (all its runs, when its header repeats).
struct Bookmarks {
    std::vector<std::string> folders; // every SubRep, in order
    std::vector<ImportConnection> sessions;
    std::string groupPath; // the last SubRep: every session of the section goes there
};

} // namespace

std::string rgbToHex(std::string_view value)
{
    std::array<std::int64_t, 3> rgb{};
    std::size_t parts = 0;
    std::string_view rest = value;
    for (;;) {
        auto comma = rest.find(',');
        if (parts == rgb.size()) return std::string(value); // a fourth part
        auto n = parseDecimal(trim(rest.substr(0, comma)));
        if (!n) return std::string(value);
        rgb[parts++] = *n;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (parts != rgb.size()) return std::string(value);
    return "#" + hexByte(rgb[0]) + hexByte(rgb[1]) + hexByte(rgb[2]);
}

ImportResult parseMobaConf(std::string_view data)
{
    // One pass. Sessions of a bookmark section are decoded as they come and
    // get their group name at the end, since the section's last "SubRep"
    // decides it, wherever it stands.
    std::vector<Bookmarks> bookmarks; // in order of first appearance
    std::unordered_map<std::string_view, std::size_t> bookmarksByName;
    std::vector<ImportHostKey> hostKeys;
    std::vector<ImportSkip> skipped;
    std::array<std::optional<std::string_view>, kColourKeys.size()> colours;
    bool haveColours = false;

    enum class Kind { None, Bookmarks, HostKeys, Colors, Other };
    Kind kind = Kind::None;
    Bookmarks* current = nullptr;

    const char* p = data.data();
    const char* end = p + data.size();
    // Windows editors put a UTF-8 byte-order mark in front.
    if (data.starts_with("\xEF\xBB\xBF")) p += 3;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        std::string_view line(p, static_cast<std::size_t>(lineEnd - p));
        p = nl ? nl + 1 : end;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;

        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            std::string_view name = line.substr(1, line.size() - 2);
            current = nullptr;
            if (name.empty()) {
                kind = Kind::None;
            } else if (name.starts_with("Bookmarks")) {
                kind = Kind::Bookmarks;
                auto [it, added] = bookmarksByName.try_emplace(name, bookmarks.size());
                if (added) bookmarks.emplace_back();
                current = &bookmarks[it->second];
            } else if (name == "SSH_Hostkeys") {
                kind = Kind::HostKeys;
            } else if (name == "Colors") {
                kind = Kind::Colors;
                haveColours = true;
            } else {
                kind = Kind::Other;
            }
            continue;
        }
        if (kind == Kind::None || kind == Kind::Other) continue;

        std::string_view key = line, value;
        if (auto eq = line.find('='); eq != std::string_view::npos) {
            key = line.substr(0, eq);
            value = line.substr(eq + 1);
        }
        key = trim(key);
        value = trim(value);
        // An empty SubRep is the top level.
        if (kind == Kind::Bookmarks && key == "SubRep") {
            current->folders.emplace_back(value);
            current->groupPath = std::string(value);
            continue;
        }
        if (key.empty() || value.empty()) continue;

        switch (kind) {
        case Kind::Bookmarks:
            if (key != "ImgNum") {
                std::string name(key.substr(key[0] == '*' ? 1 : 0));
                if (auto c = decodeSession(value); c.ok()) {
                    c->Name = std::move(name);
                    current->sessions.push_back(std::move(*c));
                } else {
                    skipped.push_back({"connection", std::move(name), c.error().message()});
                }
            }
            break;
        case Kind::HostKeys:
            if (auto k = decodeHostKey(key, value); k.ok()) hostKeys.push_back(std::move(*k));
            else skipped.push_back({"hostKey", std::string(key), k.error().message()});
            break;
        case Kind::Colors:
            for (std::size_t i = 0; i < kColourKeys.size(); ++i)
                if (key == kColourKeys[i]) colours[i] = value; // a later duplicate wins
            break;
        default: break;
        }
    }

    // Every level of every folder once, parents before their children; the
    // paths are rebuilt from the levels, so "A\\B\" and "A\B" are one.
    ImportResult result;
    std::unordered_set<std::string> seenPaths;
    auto folderPath = [&](std::string_view folder) {
        std::string path;
        for (auto level : splitFolder(folder)) {
            std::string parent = path;
            if (!path.empty()) path += '\\';
            path += level;
            if (seenPaths.insert(path).second) result.Groups.push_back({std::string(level), parent, path});
        }
        return path;
    };
    for (auto& b : bookmarks) {
        for (const auto& f : b.folders) folderPath(f);
        std::string groupPath = folderPath(b.groupPath);
        for (auto& c : b.sessions) {
            c.GroupName = groupPath;
            result.Connections.push_back(std::move(c));
        }
    }
    result.HostKeys = std::move(hostKeys);
    result.Report.Skipped = std::move(skipped);

    if (haveColours && colours[0] && colours[1]) {
        auto convert = [&](std::size_t i) { return colours[i] ? rgbToHex(*colours[i]) : std::string(); };
        ImportTheme theme;
        theme.Name = "MobaXTerm Import";
        theme.Foreground = convert(0);
        theme.Background = convert(1);
        theme.Cursor = convert(2);
        for (std::size_t i = 0; i < theme.Colors.size(); ++i) theme.Colors[i] = convert(3 + i);
        result.Theme = std::move(theme);
    }
    return result;
}

Result<plugin::ImportResult> MobaConfImporter::Parse(std::string_view data) const { return parseMobaConf(data); }

} // namespace tarnel::importer

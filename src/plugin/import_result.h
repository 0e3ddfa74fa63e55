#pragma once
// What an importer reads out of another program's configuration: the neutral
// record that the import flow stores and hands back to the page.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::plugin {

// One folder level: "Production\Web" is the group "Web" with the path
// "Production\Web" and the parent path "Production".
struct ImportGroup {
    std::string Name;
    std::string ParentName; // the parent's Path, "" for a top-level group
    std::string Path;       // the names of every level, joined by backslashes
};

struct ImportConnection {
    std::string Name;
    std::string Hostname;
    int Port = 0;
    std::string Protocol; // "ssh" or "rdp"
    std::string Username;
    std::string GroupName; // the Path of an ImportGroup of the same result, "" for none
    std::string Notes;
};

struct ImportHostKey {
    std::string Hostname;
    int Port = 0;
    std::string KeyType;
    std::string Fingerprint;
};

struct ImportTheme {
    std::string Name;
    std::string Foreground;
    std::string Background;
    std::string Cursor;
    // black, red, green, yellow, blue, magenta, cyan, white, then the bright
    // forms of the same eight; "" where the source gave none.
    std::array<std::string, 16> Colors;
};

// Something read but not stored, and why, in words for the user.
struct ImportSkip {
    std::string Kind; // "connection", "hostKey", "group" or "theme"
    std::string Name;
    std::string Reason;
};

// What storing the result did. The parser fills in only Skipped.
struct ImportReport {
    int GroupsCreated = 0;
    int GroupsReused = 0;
    int ConnectionsCreated = 0;
    int HostKeysStored = 0;
    bool ThemeStored = false;
    std::vector<ImportSkip> Skipped;
};

struct ImportResult {
    std::vector<ImportGroup> Groups;
    std::vector<ImportConnection> Connections;
    std::vector<ImportHostKey> HostKeys;
    std::optional<ImportTheme> Theme;
    ImportReport Report;
};

// Lower camel case members; the three lists and "report" are always present,
// "theme" only when there is one and "parentName" only when it is not empty.
void to_json(nlohmann::json& j, const ImportGroup& g);
void to_json(nlohmann::json& j, const ImportConnection& c);
void to_json(nlohmann::json& j, const ImportHostKey& k);
void to_json(nlohmann::json& j, const ImportTheme& t);
void to_json(nlohmann::json& j, const ImportSkip& s);
void to_json(nlohmann::json& j, const ImportReport& r);
void to_json(nlohmann::json& j, const ImportResult& r);

} // namespace tarnel::plugin

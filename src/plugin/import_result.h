#pragma once
// What an importer reads out of another program's configuration: the neutral
// record that the import flow stores and hands back to the page.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::plugin {

struct ImportGroup {
    std::string Name;
    std::string ParentName; // "" for none
};

struct ImportConnection {
    std::string Name;
    std::string Hostname;
    int Port = 0;
    std::string Protocol; // "ssh" or "rdp"
    std::string Username;
    std::string GroupName; // the Name of an ImportGroup of the same result, "" for none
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

struct ImportResult {
    std::vector<ImportGroup> Groups;
    std::vector<ImportConnection> Connections;
    std::vector<ImportHostKey> HostKeys;
    std::optional<ImportTheme> Theme;
};

// Lower camel case members; the three lists are always present, "theme" only
// when there is one and "parentName" only when it is not empty.
void to_json(nlohmann::json& j, const ImportGroup& g);
void to_json(nlohmann::json& j, const ImportConnection& c);
void to_json(nlohmann::json& j, const ImportHostKey& k);
void to_json(nlohmann::json& j, const ImportTheme& t);
void to_json(nlohmann::json& j, const ImportResult& r);

} // namespace tarnel::plugin

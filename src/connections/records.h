#pragma once
// Saved hosts and the groups they sit in, as the page reads and writes them.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::connections {

struct Connection {
    std::int64_t ID = 0;
    std::string Name;
    std::string Hostname;
    int Port = 0;
    std::string Protocol; // "ssh" or "rdp"
    std::optional<std::int64_t> GroupID;
    std::optional<std::int64_t> CredentialID;
    std::string Color;
    std::vector<std::string> Tags;
    std::string Notes;
    std::string Options; // text of a JSON object, never parsed here
    int SortOrder = 0;
    std::optional<std::string> LastConnected; // RFC 3339, UTC
    std::string CreatedAt;                    // RFC 3339, UTC
    std::string UpdatedAt;                    // RFC 3339, UTC
};

struct Group {
    std::int64_t ID = 0;
    std::string Name;
    std::optional<std::int64_t> ParentID;
    int SortOrder = 0;
    std::string Icon;
    std::string CreatedAt; // RFC 3339, UTC
    std::vector<Group> Children;
};

struct CreateConnectionInput {
    std::string Name;
    std::string Hostname;
    int Port = 0;
    std::string Protocol;
    std::optional<std::int64_t> GroupID;
    std::optional<std::int64_t> CredentialID;
    std::string Color;
    std::vector<std::string> Tags;
    std::string Notes;
    std::string Options;
};

// Every field is optional: JSON null and a missing member both mean "leave
// it", while an empty text or an empty tag list is a value.
struct UpdateConnectionInput {
    std::optional<std::string> Name;
    std::optional<std::string> Hostname;
    std::optional<int> Port;
    std::optional<std::string> Protocol;
    std::optional<std::int64_t> GroupID;
    // "groupId": null moves the connection out of its group; an absent
    // member leaves the group as it is.
    bool ClearGroup = false;
    std::optional<std::int64_t> CredentialID;
    std::optional<std::string> Color;
    std::optional<std::vector<std::string>> Tags;
    std::optional<std::string> Notes;
    std::optional<std::string> Options;
};

// JSON members are lower camel case (groupId, credentialId, sortOrder, ...).
// A member of the wrong type makes from_json throw nlohmann's type_error.
void to_json(nlohmann::json& j, const Connection& c);
void to_json(nlohmann::json& j, const Group& g);
void from_json(const nlohmann::json& j, CreateConnectionInput& in);
void from_json(const nlohmann::json& j, UpdateConnectionInput& in);

} // namespace tarnel::connections

/*
 * Turns the records of an import into JSON. nlohmann::json finds these overloads by argument type,
 * so the one for ImportResult gets its groups, connections, host keys, theme and report converted
 * by the others just by assigning or appending them. A change to a key name here changes what the
 * reader of the JSON must look for.
 */
#include "plugin/import_result.h"

#include <nlohmann/json.hpp>

namespace tarnel::plugin {

using nlohmann::json;

void to_json(json& j, const ImportGroup& g)
{
    j = json{{"name", g.Name}, {"path", g.Path}};
    // A top-level group has no "parentName" key at all, rather than an empty one.
    if (!g.ParentName.empty()) j["parentName"] = g.ParentName;
}

void to_json(json& j, const ImportConnection& c)
{
    j = json{{"name", c.Name},         {"hostname", c.Hostname},   {"port", c.Port}, {"protocol", c.Protocol},
             {"username", c.Username}, {"groupName", c.GroupName}, {"notes", c.Notes}};
}

void to_json(json& j, const ImportHostKey& k)
{
    j = json{{"hostname", k.Hostname}, {"port", k.Port}, {"keyType", k.KeyType}, {"fingerprint", k.Fingerprint}};
}

void to_json(json& j, const ImportTheme& t)
{
    // The colors stay an array of 16 with empty entries kept, so a position always means the same
    // color.
    j = json{{"name", t.Name},
             {"foreground", t.Foreground},
             {"background", t.Background},
             {"cursor", t.Cursor},
             {"colors", t.Colors}};
}

void to_json(json& j, const ImportSkip& s)
{
    j = json{{"kind", s.Kind}, {"name", s.Name}, {"reason", s.Reason}};
}

void to_json(json& j, const ImportReport& r)
{
    j = json{{"groupsCreated", r.GroupsCreated},
             {"groupsReused", r.GroupsReused},
             {"connectionsCreated", r.ConnectionsCreated},
             {"hostKeysStored", r.HostKeysStored},
             {"themeStored", r.ThemeStored},
             {"skipped", r.Skipped}};
}

void to_json(json& j, const ImportResult& r)
{
    // The lists are created up front because the loops add nothing for an empty one, and its key
    // would then be missing.
    j = json{{"groups", json::array()}, {"connections", json::array()}, {"hostKeys", json::array()}};
    for (const auto& g : r.Groups) j["groups"].push_back(g);
    for (const auto& c : r.Connections) j["connections"].push_back(c);
    for (const auto& k : r.HostKeys) j["hostKeys"].push_back(k);
    if (r.Theme) j["theme"] = *r.Theme;
    j["report"] = r.Report;
}

} // namespace tarnel::plugin

/*
 * Turns a workspace snapshot into JSON text and back, and stores that text and a clean-shutdown
 * flag under two settings keys. Save writes what workspaceJson returns; Load parses it and reaches
 * from_json through get, turning JSON exceptions into an Error.
 */
#include "app/workspace_service.h"

#include <nlohmann/json.hpp>

namespace tarnel::app {
namespace {

constexpr const char* snapshotKey = "workspace_snapshot";
constexpr const char* cleanShutdownKey = "clean_shutdown";

// ordered_json keeps keys in insertion order where plain json sorts them, so the order of these
// assignments is the order in the stored text.
nlohmann::ordered_json ordered(const WorkspaceSnapshot& s)
{
    nlohmann::ordered_json tabs = nlohmann::ordered_json::array();
    for (const auto& t : s.Tabs) {
        nlohmann::ordered_json tab;
        tab["connectionId"] = t.ConnectionID;
        tab["protocol"] = t.Protocol;
        tab["position"] = t.Position;
        tabs.push_back(std::move(tab));
    }
    nlohmann::ordered_json o;
    o["tabs"] = std::move(tabs);
    o["sidebarWidth"] = s.SidebarWidth;
    o["sidebarMode"] = s.SidebarMode;
    o["activeTab"] = s.ActiveTab;
    return o;
}

// A null counts as missing and leaves out untouched; a value of the wrong type throws from get_to.
template <typename T>
void readIfPresent(const nlohmann::json& j, const char* key, T& out)
{
    if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

} // namespace

std::string workspaceJson(const WorkspaceSnapshot& snapshot)
{
    // Indent -1 puts everything on one line, and the replace handler swaps invalid UTF-8 for
    // U+FFFD where the default would throw.
    return ordered(snapshot).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void to_json(nlohmann::json& j, const WorkspaceSnapshot& s) { j = nlohmann::json::parse(workspaceJson(s)); }

void from_json(const nlohmann::json& j, WorkspaceSnapshot& s)
{
    // Reset first, so a missing key reads as zero and not as whatever s held before.
    s = WorkspaceSnapshot{};
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "workspace snapshot must be an object", &j);
    if (auto tabs = j.find("tabs"); tabs != j.end() && !tabs->is_null()) {
        for (const auto& t : *tabs) {
            WorkspaceTab tab;
            readIfPresent(t, "connectionId", tab.ConnectionID);
            readIfPresent(t, "protocol", tab.Protocol);
            readIfPresent(t, "position", tab.Position);
            s.Tabs.push_back(std::move(tab));
        }
    }
    readIfPresent(j, "sidebarWidth", s.SidebarWidth);
    readIfPresent(j, "sidebarMode", s.SidebarMode);
    readIfPresent(j, "activeTab", s.ActiveTab);
}

Status WorkspaceService::Save(const WorkspaceSnapshot& snapshot) { return settings_.Set(snapshotKey, workspaceJson(snapshot)); }

Result<std::optional<WorkspaceSnapshot>> WorkspaceService::Load() const
{
    auto text = settings_.Get(snapshotKey);
    // A failed read is treated like an empty value: no snapshot, no error.
    if (!text.ok() || text->empty()) return std::optional<WorkspaceSnapshot>();
    try {
        return std::optional<WorkspaceSnapshot>(nlohmann::json::parse(*text).get<WorkspaceSnapshot>());
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

Status WorkspaceService::MarkCleanShutdown() { return settings_.Set(cleanShutdownKey, "true"); }

bool WorkspaceService::WasCleanShutdown() const
{
    auto v = settings_.Get(cleanShutdownKey);
    // A missing or unreadable flag counts as an unclean end.
    return v.ok() && *v == "true";
}

Status WorkspaceService::ClearCleanShutdown() { return settings_.Delete(cleanShutdownKey); }

} // namespace tarnel::app

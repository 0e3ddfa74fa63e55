#pragma once
// Which sessions were open (the workspace snapshot) and whether the last run
// ended cleanly, both kept in the settings store.

#include "base/error.h"
#include "settings/settings_service.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnel::app {

struct WorkspaceTab {
    std::int64_t ConnectionID = 0;
    std::string Protocol;
    int Position = 0;
};

struct WorkspaceSnapshot {
    std::vector<WorkspaceTab> Tabs;
    int SidebarWidth = 0;
    std::string SidebarMode;
    int ActiveTab = 0;
};

// The stored form: {"tabs":[{"connectionId":..,"protocol":..,"position":..}],
// "sidebarWidth":..,"sidebarMode":..,"activeTab":..}, keys in that order, no
// blanks. Reading ignores unknown keys and leaves missing ones at zero.
std::string workspaceJson(const WorkspaceSnapshot& snapshot);
void to_json(nlohmann::json& j, const WorkspaceSnapshot& s);
void from_json(const nlohmann::json& j, WorkspaceSnapshot& s);

class WorkspaceService {
public:
    explicit WorkspaceService(settings::SettingsService& settings) : settings_(settings) {}

    Status Save(const WorkspaceSnapshot& snapshot);
    // Nothing (and no error) when no snapshot is stored or it cannot be read.
    Result<std::optional<WorkspaceSnapshot>> Load() const;
    Status MarkCleanShutdown();
    bool WasCleanShutdown() const;
    Status ClearCleanShutdown();

private:
    settings::SettingsService& settings_;
};

} // namespace tarnel::app

#pragma once

#include "app/tarnel_app.h"
#include "bridge/registry.h"

namespace tarnel::app {

// The module path in front of every qualified name; the page uses the same.
inline constexpr const char* modulePath = "tarnel/";

// Binds the public operations of the services handed to the window, in order:
// TarnelApp, ConnectionService, ThemeService, SettingsService, SSHService,
// SFTPService, RDPService, UpdateService (those that exist).
void bindServices(bridge::Registry& registry, TarnelApp& app);

} // namespace tarnel::app

#pragma once
// The application facade: owns every service and the database handle for the
// life of the process, and is what the page calls as internal/app.TarnelApp.

#include "base/error.h"
#include "bridge/event_queue.h"
#include "connections/connection_service.h"
#include "db/database.h"
#include "plugin/registry.h"
#include "settings/settings_service.h"
#include "theme/theme_service.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnel::app {

// Handed to the SSH service: terminal output and working-directory changes.
using OutputCallback = std::function<void(const std::string& sessionID, std::string_view bytes)>;
using CWDCallback = std::function<void(const std::string& sessionID, const std::string& path)>;

class TarnelApp {
public:
    // Opens and migrates the database in the data directory and builds every
    // service in order.
    static Result<std::unique_ptr<TarnelApp>> New(const std::string& version);
    ~TarnelApp();

    // The build's version with one leading "v" removed.
    std::string GetVersion() const;
    // True when no vault exists yet (or the question cannot be answered).
    bool IsFirstRun() const;
    // Attaches the window layer; events are dropped until it is attached.
    void SetShellApp(bridge::EventSink* shell);

    // Reads a MobaXterm export and stores its groups, connections and host
    // keys; returns what was read. A bad item is logged and skipped.
    Result<plugin::ImportResult> ImportMobaConf(const std::string& text);

    const OutputCallback& outputCallback() const { return output_; }
    const CWDCallback& cwdCallback() const { return cwd_; }

    db::Database& database() { return *db_; }
    settings::SettingsService& Settings() { return *settings_; }
    connections::ConnectionService& Connections() { return *connections_; }
    theme::ThemeService& Themes() { return *themes_; }
    plugin::Registry& Plugins() { return *plugins_; }

private:
    TarnelApp() = default;

    std::shared_ptr<db::Database> db_;
    std::unique_ptr<settings::SettingsService> settings_;
    std::unique_ptr<connections::ConnectionService> connections_;
    std::unique_ptr<theme::ThemeService> themes_;
    std::unique_ptr<plugin::Registry> plugins_;
    OutputCallback output_;
    CWDCallback cwd_;
    std::string version_; // already trimmed

    // Set once before the window runs, read by session reader threads.
    std::atomic<bridge::EventSink*> shellApp_{nullptr};
};

// One leading "v" removed: "v1.2.3" -> "1.2.3", "vv1" -> "v1".
std::string trimVersion(std::string_view version);

} // namespace tarnel::app

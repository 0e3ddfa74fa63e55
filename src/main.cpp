// Tarnel's entry: the log file, the facade, the bound services and the window.

#include "app/bindings.h"
#include "app/paths.h"
#include "app/tarnel_app.h"
#include "base/log.h"
#include "bridge/registry.h"
#include "shell/application.h"
#include "shell/assets.h"

#ifdef TARNEL_DEV_SERVICES
#include "devtools/dev_service.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#ifndef TARNEL_VERSION
#error "TARNEL_VERSION comes from the build (CMakeLists.txt)"
#endif

namespace {

[[noreturn]] void finish(std::FILE* logFile, int status)
{
    if (logFile) std::fclose(logFile);
    // Sessions and workers are not wound down one by one: the process ends here.
    std::fflush(nullptr);
    _exit(status);
}

} // namespace

int main()
{
    using namespace tarnel;
    std::FILE* logFile = app::setupFileLogging();
    log::info("starting Tarnel", {{"version", TARNEL_VERSION}});

    auto created = app::TarnelApp::New(TARNEL_VERSION);
    if (!created.ok()) {
        log::plain("failed to initialize: " + created.error().message());
        std::string text = app::startupFailureText(created.error());
        log::plain(text);
        std::fprintf(stderr, "%s\n", text.c_str());
        shell::showStartupFailure(text);
        finish(logFile, 1);
    }
    // The facade, the registry and the shell live until the process ends.
    app::TarnelApp* facade = created->release();

    auto* registry = new bridge::Registry();
    app::bindServices(*registry, *facade);
#ifdef TARNEL_DEV_SERVICES
    devtools::bindDevServices(*registry, *facade);
#endif

    auto shell = shell::Application::create({
        .name = "Tarnel",
        .description = "SSH + RDP + SFTP Desktop Client",
        .registry = registry,
        .assets = shell::frontendFiles(),
    });
    if (!shell.ok()) {
        log::plain(shell.error().message());
        finish(logFile, 1);
    }
    shell::Application* window = shell->release();
    facade->SetShellApp(&window->events());
#ifdef TARNEL_DEV_SERVICES
    devtools::attachEvents(window->events());
#endif

    window->createWindow({.title = "Tarnel", .width = 1400, .height = 900, .url = "/", .background = {13, 17, 23, 255}});
    if (auto st = window->run(); !st.ok()) {
        log::plain(st.error().message());
        finish(logFile, 1);
    }
    finish(logFile, 0);
}

// Tarnel's entry: the log file, the facade, the bound services and the window.

#include "app/bindings.h"
#include "app/frame_endpoint.h"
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
#include <cstring>
#include <optional>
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

constexpr const char* helpText =
    "Usage: tarnel [OPTION]\n"
    "SSH terminals, RDP remote desktops and SFTP file access to saved hosts.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Without an option Tarnel opens its window. Its data lives in\n"
    "$XDG_DATA_HOME/tarnel, by default ~/.local/share/tarnel; the log is\n"
    "~/.local/share/tarnel/tarnel.log.\n";

// The options are read before anything else, so that asking for the help or
// the version opens no window and creates no data folder.
// Returns the exit status when the program should end here.
std::optional<int> handleOptions(int argc, char** argv)
{
    if (argc < 2) return std::nullopt;
    const char* arg = argv[1];
    auto refuse = [](const char* what, const char* given) {
        std::fprintf(stderr, "tarnel: %s '%s'\nTry 'tarnel --help' for more information.\n", what, given);
        return 2;
    };
    if (arg[0] != '-') return refuse("unexpected argument", arg);
    if (argc > 2) return refuse("unexpected argument", argv[2]);
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        std::fputs(helpText, stdout);
        return 0;
    }
    if (std::strcmp(arg, "--version") == 0) {
        std::printf("tarnel %s\n", TARNEL_VERSION);
        return 0;
    }
    return refuse("unknown option", arg);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tarnel;
    if (auto status = handleOptions(argc, argv)) {
        std::fflush(stdout);
        return std::ferror(stdout) ? 1 : *status;
    }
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
        .endpoints = {{app::frameEndpointPath, app::rdpFrameEndpoint(facade->RDP(), facade->RDPFrameKey())}},
    });
    if (!shell.ok()) {
        log::plain(shell.error().message());
        finish(logFile, 1);
    }
    shell::Application* window = shell->release();
    facade->SetShellApp(&window->events());
    facade->SetFileLauncher([window](const std::string& path, std::function<void(Status)> done) {
        window->openFile(path, std::move(done));
    });
    facade->SetURLOpener([window](const std::string& url) { return window->openURL(url); });
#ifdef TARNEL_DEV_SERVICES
    devtools::attachEvents(window->events());
#endif

    window->createWindow({.title = "Tarnel", .width = 1400, .height = 900, .url = "/", .background = {13, 17, 23, 255}});
    Status ran = window->run();
    // The local copies of files open in other programs go with the window.
    facade->Transfers().StopAllOpenWith();
    if (!ran.ok()) {
        log::plain(ran.error().message());
        finish(logFile, 1);
    }
    finish(logFile, 0);
}

#pragma once
// The desktop shell: one window with the embedded page, the call transport
// and the event transport. This header is all that the rest of the program
// sees of it; the GTK + WebKitGTK realisation lives in application_gtk.cpp.

#include "base/embedded.h"
#include "base/error.h"
#include "bridge/binary_endpoint.h"
#include "bridge/event_queue.h"
#include "bridge/registry.h"

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tarnel::shell {

// The name desktops know the program by: the desktop entry, the icons and the
// metainfo are named after the id, and the window's X11 class is wmClass
// (the desktop entry's StartupWMClass).
inline constexpr const char* applicationId = "io.github.tarnel.Tarnel";
inline constexpr const char* wmClass = "Tarnel";

struct AppOptions {
    std::string name;
    std::string description;
    const bridge::Registry* registry = nullptr; // the bound services
    std::span<const EmbeddedFile> assets;       // the page's files
    // Paths under tarnel://app answered by the back end with bytes.
    bridge::BinaryEndpoints endpoints;
};

struct WindowOptions {
    std::string title;
    int width = 1400;
    int height = 900;
    std::string url = "/";
    unsigned char background[4] = {13, 17, 23, 255};
};

class Application {
public:
    virtual ~Application() = default;

    // Builds the shell; the window system is set up here.
    static Result<std::unique_ptr<Application>> create(AppOptions options);

    // Where the back end sends events (any thread).
    virtual bridge::EventSink& events() = 0;

    virtual void createWindow(const WindowOptions& options) = 0;

    // Runs until the window closes or quit is called.
    virtual Status run() = 0;

    // Any thread.
    virtual void quit() = 0;

    // Opens a local file in the desktop's default program for it; done is
    // called on the GTK thread once that was tried. Any thread.
    virtual void openFile(std::string path, std::function<void(Status)> done) = 0;

    // Opens an http or https address in the system browser, never in the
    // window. Any thread; other addresses are refused.
    virtual Status openURL(std::string url) = 0;
};

// Shows why the program cannot start in a dialog of its own, when there is a
// display to show it on; returns once it is closed.
void showStartupFailure(const std::string& text);

} // namespace tarnel::shell

#include "app/paths.h"

#include "base/fs.h"
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarnel::app {

std::optional<std::string> logDirectory()
{
    if (auto appdata = fs::env("APPDATA"); !appdata.empty()) return fs::join(appdata, "Tarnel");
    auto home = fs::homeDir();
    if (!home) return std::nullopt;
    return fs::join(fs::join(fs::join(*home, ".local"), "share"), "tarnel");
}

std::string dataDirectory()
{
    if (auto appdata = fs::env("APPDATA"); !appdata.empty()) return fs::join(appdata, "Tarnel");
    auto home = fs::homeDir();
    if (!home) return ".";
    if (auto xdg = fs::env("XDG_DATA_HOME"); !xdg.empty()) return fs::join(xdg, "tarnel");
    return fs::join(fs::join(fs::join(*home, ".local"), "share"), "tarnel");
}

std::FILE* setupFileLogging()
{
    auto dir = logDirectory();
    if (!dir) return nullptr;
    (void)fs::makeDirs(*dir, 0755); // a failure shows when the file will not open
    int fd = ::open(fs::join(*dir, "tarnel.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    log::setOutput(file);
    return file;
}

} // namespace tarnel::app

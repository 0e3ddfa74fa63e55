/*
 * Chooses the directories for the log and the data, restricts access to them and opens the log
 * file. An APPDATA value that is not empty decides both directories before any home lookup.
 */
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
    // This comes before XDG_DATA_HOME is read, so without a home that variable has no effect.
    if (!home) return ".";
    if (auto xdg = fs::env("XDG_DATA_HOME"); !xdg.empty()) return fs::join(xdg, "tarnel");
    return fs::join(fs::join(fs::join(*home, ".local"), "share"), "tarnel");
}

std::vector<std::string> makePrivate(const std::string& dir, std::initializer_list<const char*> files)
{
    std::vector<std::string> narrowed;
    (void)fs::makeDirs(dir, 0700); // a failure shows when the files will not open
    auto narrow = [&](const std::string& path, unsigned mode) {
        // Success carries a flag telling whether the mode was changed, and only changed paths are
        // reported back.
        auto changed = fs::restrictMode(path, mode);
        if (!changed.ok()) log::warn("could not make a data file private", {{"path", path}, {"error", changed.error()}});
        else if (*changed) narrowed.push_back(path);
    };
    narrow(dir, 0700);
    for (const char* name : files) narrow(fs::join(dir, name), 0600);
    return narrowed;
}

void logNarrowed(const std::vector<std::string>& paths)
{
    if (paths.empty()) return;
    std::string list;
    for (const auto& p : paths) list += (list.empty() ? "" : ", ") + p;
    log::warn("data files were readable by other users; made private", {{"paths", list}});
}

std::FILE* setupFileLogging()
{
    auto dir = logDirectory();
    if (!dir) return nullptr;
    auto narrowed = makePrivate(*dir, {"tarnel.log"});
    // The mode given here applies only when the file is created; makePrivate has already dealt
    // with an existing one.
    int fd = ::open(fs::join(*dir, "tarnel.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // On success the stream owns fd; on failure it does not, so fd must be closed by hand.
    std::FILE* file = ::fdopen(fd, "a");
    if (!file) {
        ::close(fd);
        return nullptr;
    }
    log::setOutput(file);
    // Reported only now, after setOutput, so that the warning reaches the log file.
    logNarrowed(narrowed);
    return file;
}

} // namespace tarnel::app

#include "updater/package_install.h"

#include <cerrno>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnel::updater {

Result<int> runCommand(const Command& command)
{
    if (command.argv.empty()) return Error("empty command");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A started installer outlives us in a session of its own.
    if (!command.wait) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);

    std::vector<char*> argv;
    for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error(command.argv[0] + ": " + std::strerror(rc));
    if (!command.wait) {
        // Reaped in the background, so it does not linger as a zombie.
        std::thread([pid] { while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {} }).detach();
        return 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return Error(std::string("wait for ") + command.argv[0] + ": " + std::strerror(errno));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return Error(command.argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

Result<Command> installCommand(const std::string& packagePath, const InstallTools& tools)
{
    if (::access(tools.pkexec.c_str(), X_OK) == 0) {
        // An absolute path (it holds a "/") makes apt-get install the file
        // rather than look the name up. --yes: the consent is pkexec's prompt.
        return Command{{tools.pkexec, tools.aptGet, "install", "--yes", packagePath}, true};
    }
    if (::access(tools.opener.c_str(), X_OK) == 0) return Command{{tools.opener, packagePath}, false};
    return Error("neither " + tools.pkexec + " nor " + tools.opener + " is available to install the package");
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat x {}, y {};
    if (::stat(a.c_str(), &x) != 0 || ::stat(b.c_str(), &y) != 0) return false;
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

} // namespace tarnel::updater

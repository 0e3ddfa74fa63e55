// Runs the real program to see how start-up ends when the database cannot be had.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

int runTarnel(const std::vector<std::string>& env)
{
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TARNEL_BIN), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, TARNEL_BIN, nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Startup, AnUncreatableDataDirectoryEndsWithStatusOneAndTheLogLine)
{
    tarnel::testing::TempDir home;
    std::fclose(std::fopen((home / "blocker").c_str(), "w"));
    int status = runTarnel({"HOME=" + home.path(), "XDG_DATA_HOME=" + (home / "blocker"), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(status, 1);
    std::string log = tarnel::testing::readFile(home / ".local/share/tarnel/tarnel.log");
    EXPECT_NE(log.find(std::string("msg=\"starting Tarnel\" version=") + TARNEL_VERSION), std::string::npos) << log;
    EXPECT_NE(log.find(" failed to initialize: open database: create db directory: "), std::string::npos) << log;
}

TEST(Startup, AFileThatIsNotADatabaseEndsWithStatusOne)
{
    tarnel::testing::TempDir home;
    std::filesystem::create_directories(home / ".local/share/tarnel");
    std::FILE* f = std::fopen((home / ".local/share/tarnel/tarnel.db").c_str(), "w");
    std::fputs("this is not an SQLite file, just text that is long enough to look like a header....................", f);
    std::fclose(f);
    int status = runTarnel({"HOME=" + home.path(), "PATH=/usr/bin:/bin"});
    EXPECT_EQ(status, 1);
    std::string log = tarnel::testing::readFile(home / ".local/share/tarnel/tarnel.log");
    EXPECT_NE(log.find(" failed to initialize: open database: set WAL mode: file is not a database"), std::string::npos) << log;
}

} // namespace

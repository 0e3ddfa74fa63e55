// Runs the real program to see how start-up ends when the database cannot be had.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Runs the program with exactly env and a umask of 022 (files 0644 unless it
// asks for less); as user `uid` when given. Without a display it ends after
// the database is open, which is all these tests need.
struct Ended {
    int status = -1;
    std::string errors; // what it wrote to its error output
};

Ended runTarnel(const std::vector<std::string>& env, std::optional<uid_t> uid = std::nullopt)
{
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::dup2(pipeFds[1], 2);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::umask(022);
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
        char* argv[] = {const_cast<char*>(TARNEL_BIN), nullptr};
        ::execve(TARNEL_BIN, argv, envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    Ended ended;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) ended.errors.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ended;
}

unsigned modeOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void chmodAll(const std::filesystem::path& dir, unsigned dirMode, unsigned fileMode)
{
    ::chmod(dir.c_str(), dirMode);
    for (const auto& e : std::filesystem::directory_iterator(dir)) ::chmod(e.path().c_str(), fileMode);
}

TEST(Startup, AnUncreatableDataDirectoryEndsWithStatusOneAndTheLogLine)
{
    tarnel::testing::TempDir home;
    std::fclose(std::fopen((home / "blocker").c_str(), "w"));
    int status = runTarnel({"HOME=" + home.path(), "XDG_DATA_HOME=" + (home / "blocker"), "PATH=/usr/bin:/bin"}).status;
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
    int status = runTarnel({"HOME=" + home.path(), "PATH=/usr/bin:/bin"}).status;
    EXPECT_EQ(status, 1);
    std::string log = tarnel::testing::readFile(home / ".local/share/tarnel/tarnel.log");
    EXPECT_NE(log.find(" failed to initialize: open database: set WAL mode: file is not a database"), std::string::npos) << log;
    EXPECT_NE(log.find("The database file " + (home / ".local/share/tarnel/tarnel.db") + " is damaged or is not a Tarnel database. "
                       "It was left as it is"),
              std::string::npos)
        << log;
    EXPECT_EQ(tarnel::testing::readFile(home / ".local/share/tarnel/tarnel.db").rfind("this is not an SQLite file", 0), 0u);
}

TEST(Startup, DataFilesAreTheUsersAloneWhenCreatedAndWhenFoundWide)
{
    tarnel::testing::TempDir home;
    const std::string dir = home / ".local/share/tarnel";
    const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
    const std::string narrowedLine = "data files were readable by other users; made private";

    runTarnel(env); // ends without a display, after the database is open
    EXPECT_EQ(modeOf(dir), 0700u);
    for (const char* name : {"tarnel.db", "tarnel.db-wal", "tarnel.db-shm", "tarnel.log"}) {
        ASSERT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
        EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
    }
    EXPECT_EQ(count(tarnel::testing::readFile(dir + "/tarnel.log"), narrowedLine), 0u);

    // Files left wide by an older build or a copy are narrowed at start, and
    // that is logged once per folder.
    chmodAll(dir, 0755, 0644);
    runTarnel(env);
    EXPECT_EQ(modeOf(dir), 0700u);
    for (const char* name : {"tarnel.db", "tarnel.db-wal", "tarnel.db-shm", "tarnel.log"})
        EXPECT_EQ(modeOf(dir + "/" + name), 0600u) << name;
    std::string log = tarnel::testing::readFile(dir + "/tarnel.log");
    EXPECT_EQ(count(log, narrowedLine), 2u) << log; // the log's folder, then the database's (here the same)
    runTarnel(env);
    EXPECT_EQ(count(tarnel::testing::readFile(dir + "/tarnel.log"), narrowedLine), 2u);
}

TEST(Startup, ADatabaseLockedByAnotherProgramEndsWithStatusOneAndLosesNothing)
{
    tarnel::testing::TempDir home;
    const std::string db = home / ".local/share/tarnel/tarnel.db";
    const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
    runTarnel(env); // creates and migrates it

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "INSERT INTO settings (key, value) VALUES ('probe', 'kept');"
                           "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM settings;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other);
    EXPECT_EQ(runTarnel(env).status, 1);
    std::string log = tarnel::testing::readFile(home / ".local/share/tarnel/tarnel.log");
    EXPECT_NE(log.find("The database file " + db + " is locked by another program."), std::string::npos) << log;
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT value FROM settings WHERE key = 'probe'", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "kept");
    sqlite3_finalize(stmt);
    sqlite3_close(other);
}

TEST(Startup, AReadOnlyDataFolderIsNamedInTheMessage)
{
    tarnel::testing::TempDir home;
    const std::string dir = home / ".local/share/tarnel";
    std::filesystem::create_directories(dir);
    std::optional<uid_t> user;
    if (::geteuid() == 0) {
        // root writes anywhere: the program runs as nobody, who owns the home.
        user = 65534;
        for (const auto& e : std::filesystem::recursive_directory_iterator(home.path()))
            ASSERT_EQ(::chown(e.path().c_str(), *user, *user), 0);
        ASSERT_EQ(::chown(home.path().c_str(), *user, *user), 0);
    }
    ::chmod(dir.c_str(), 0500);
    auto ended = runTarnel({"HOME=" + home.path(), "PATH=/usr/bin:/bin"}, user);
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(ended.status, 1);
    // The log lives in the same folder and could not be written either: what
    // a person reads goes to the error output (and a dialog on a desktop).
    EXPECT_NE(ended.errors.find("Tarnel cannot write its data folder " + dir + "."), std::string::npos) << ended.errors;
}

} // namespace

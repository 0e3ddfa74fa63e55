// Runs the real program to see how start-up ends: with an option, and when the database cannot be had.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Takes from this process, and from whatever it executes, the capabilities
// that let root read, write and change files whatever their modes say. Root
// stays root (and reaches the program wherever the build lies); only the
// modes now count for it as for anyone. Nothing to do for other users.
bool dropFileModePowers()
{
    if (::geteuid() != 0) return true;
    // An executed program gets back what is in the bounding set (root's
    // file capabilities are all of them), the inheritable set or the
    // ambient set: it goes from all three.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (auto& d : data) d.inheritable = 0;
    return ::syscall(SYS_capset, &header, data) == 0;
}

struct Ended {
    int status = -1;
    std::string output; // what it wrote to its standard output
    std::string errors; // what it wrote to its error output
};

// Runs the program with exactly env and a umask of 022 (files 0644 unless it
// asks for less); with modesBind, held to the files' modes even as root (it
// runs without the capabilities that let root past them); with args after
// its name. Without a display it ends after the database is open, which is
// all these tests need.
Ended runTarnel(const std::vector<std::string>& env, bool modesBind = false, const std::vector<std::string>& args = {})
{
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(TARNEL_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int outFds[2], errFds[2];
    if (::pipe(outFds) != 0) return {};
    if (::pipe(errFds) != 0) return {};
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ::dup2(outFds[1], 1);
        ::dup2(errFds[1], 2);
        for (int fd : {outFds[0], outFds[1], errFds[0], errFds[1]}) ::close(fd);
        ::umask(022);
        if (modesBind && !dropFileModePowers()) {
            const char msg[] = "cannot give up the capabilities that pass over file modes\n";
            (void)!::write(2, msg, sizeof msg - 1);
            ::_exit(126);
        }
        ::execve(TARNEL_BIN, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outFds[1]);
    ::close(errFds[1]);
    Ended ended;
    // Both outputs are read as they come, so neither can fill up and stall the program.
    pollfd fds[2] = {{outFds[0], POLLIN, 0}, {errFds[0], POLLIN, 0}};
    std::string* into[2] = {&ended.output, &ended.errors};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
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
    ::chmod(dir.c_str(), 0500);
    // Root writes anywhere: the program runs without that power.
    auto ended = runTarnel({"HOME=" + home.path(), "PATH=/usr/bin:/bin"}, true);
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(ended.status, 1);
    // The log lives in the same folder and could not be written either: what
    // a person reads goes to the error output (and a dialog on a desktop).
    EXPECT_NE(ended.errors.find("Tarnel cannot write its data folder " + dir + "."), std::string::npos) << ended.errors;
}

// Asking for the version or the help opens no window and leaves the data
// folder alone: the program ends before it would make one.
TEST(Startup, VersionAndHelpPrintAndEndWithoutTouchingTheDataFolder)
{
    tarnel::testing::TempDir home;
    const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "DISPLAY=:invalid"};

    auto version = runTarnel(env, false, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("tarnel ") + TARNEL_VERSION + "\n");
    EXPECT_EQ(version.errors, "");

    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        auto help = runTarnel(env, false, {option});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.output.rfind("Usage: tarnel [OPTION]\n", 0), 0u) << help.output;
        EXPECT_NE(help.output.find("--version"), std::string::npos) << help.output;
        EXPECT_NE(help.output.find("~/.local/share/tarnel"), std::string::npos) << help.output;
        EXPECT_EQ(help.errors, "");
    }
    EXPECT_FALSE(std::filesystem::exists(home / ".local")) << "the data folder was made";
}

TEST(Startup, AnUnknownOptionOrArgumentEndsWithStatusTwoAndTheHelpHint)
{
    tarnel::testing::TempDir home;
    const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--frobnicate"}, "tarnel: unknown option '--frobnicate'\n"},
        {{"-x"}, "tarnel: unknown option '-x'\n"},
        {{"somewhere"}, "tarnel: unexpected argument 'somewhere'\n"},
        {{"--version", "extra"}, "tarnel: unexpected argument 'extra'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto ended = runTarnel(env, false, c.args);
        EXPECT_EQ(ended.status, 2);
        EXPECT_EQ(ended.errors, c.message + "Try 'tarnel --help' for more information.\n");
        EXPECT_EQ(ended.output, "");
    }
    EXPECT_FALSE(std::filesystem::exists(home / ".local")) << "the data folder was made";
}

} // namespace

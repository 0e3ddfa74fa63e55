#pragma once
// What the tests' servers (sshd, the RDP servers, Xvfb) share: a port of
// 127.0.0.1 kept for each, a check that the server itself listens there,
// starting and stopping their processes, and a lock for what every test
// process on the machine shares. Tests run several at once, and beside other
// people's tests: nothing here assumes it is alone on the machine.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tarnel::testing {

inline int run(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port of 127.0.0.1 kept for one server while this lives. The socket bound
// to it (SO_REUSEADDR, never listening) keeps the kernel from handing the
// port to anyone else, by bind(0) or as a connection's own end, yet a server
// that binds with SO_REUSEADDR (sshd and FreeRDP's listener do) can listen
// on it, and again after a restart: between the two nobody can take it.
class ReservedPort {
public:
    ReservedPort()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot reserve a port");
        port_ = ntohs(addr.sin_port);
    }
    ~ReservedPort()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    ReservedPort(ReservedPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
    ReservedPort& operator=(ReservedPort&& o) noexcept
    {
        std::swap(fd_, o.fd_);
        std::swap(port_, o.port_);
        return *this;
    }

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// True when the process itself holds a socket listening on the port: that
// a connection succeeds proves nothing, another process may listen there.
inline bool listensOn(pid_t pid, int port)
{
    std::vector<std::string> sockets;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // the column names
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        auto colon = local.find(':');
        if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            sockets.push_back("socket:[" + inode + "]");
    }
    if (sockets.empty()) return false;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && std::find(sockets.begin(), sockets.end(), target.string()) != sockets.end()) return true;
    }
    return false;
}

// Waits until the process listens on the port. False when it ended first
// (reaped; pid is then -1: another program holds the port, or it failed) or
// when the limit, there only so a broken run does not hang, passed.
inline bool waitUntilListening(pid_t& pid, int port, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (listensOn(pid, port)) return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts a program (looked up in PATH) with extra environment variables, its
// output and errors appended to logPath. passFd, when given, is handed to
// it as descriptor 3.
inline pid_t spawnWithEnv(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
    const std::string& logPath, int passFd = -1)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto& x : extraEnv)
            if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        if (!replaced) envStore.push_back(kv);
    }
    for (const auto& x : extraEnv) envStore.push_back(x);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (passFd >= 0) posix_spawn_file_actions_adddup2(&fa, passFd, 3);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

inline void stopProcess(pid_t& pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

inline std::vector<pid_t> childrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold anything, even ") ".
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

// Kills a process and every process it started, at once (SIGKILL), and
// reaps it. Each is stopped before its children are looked for, so none
// can start another unseen.
inline void killWithDescendants(pid_t& root)
{
    if (root <= 0) return;
    std::vector<pid_t> all{root};
    ::kill(root, SIGSTOP);
    for (std::size_t i = 0; i < all.size(); ++i)
        for (pid_t child : childrenOf(all[i]))
            if (std::find(all.begin(), all.end(), child) == all.end()) {
                ::kill(child, SIGSTOP);
                all.push_back(child);
            }
    for (pid_t p : all) ::kill(p, SIGKILL);
    ::waitpid(root, nullptr, 0);
    root = -1;
}

// An exclusive lock on a file of /run/lock, held while this lives: how test
// processes (of this run, or of other people's) take turns at something of
// the machine's.
class FileLock {
public:
    explicit FileLock(const std::string& name)
    {
        const std::string path = "/run/lock/" + name;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw std::runtime_error("cannot open " + path);
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) throw std::runtime_error("cannot lock " + path);
    }
    ~FileLock()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;

private:
    int fd_ = -1;
};

} // namespace tarnel::testing

#pragma once
// A real RDP server for the tests and benchmarks: Xvfb on a free display and
// FreeRDP's shadow server on 127.0.0.1 and a free port, showing that
// display. Either TLS without a login, or NLA against a SAM file with one
// user. Its own XDG_CONFIG_HOME holds the server certificate; a fresh one
// gives a new certificate.

#include "support/sshd_server.h" // run, freeTcpPort, canConnect
#include "support/temp_dir.h"

#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnel::testing {

inline pid_t spawnWithEnv(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
    const std::string& logPath)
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

// An X server of its own on a free display number.
class XvfbDisplay {
public:
    explicit XvfbDisplay(int width = 1920, int height = 1080)
    {
        for (int n = 40 + (::getpid() % 200); n < 1000; ++n) {
            if (::access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) == 0 ||
                ::access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0)
                continue;
            number_ = n;
            pid_ = spawnWithEnv({"Xvfb", name(), "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                                    "-nolisten", "tcp"},
                {}, dir_ / "xvfb.log");
            for (int i = 0; i < 200; ++i) {
                if (Display* d = XOpenDisplay(name().c_str())) {
                    XCloseDisplay(d);
                    return;
                }
                int status;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break; // someone took the number: try the next
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            stopProcess(pid_);
        }
        throw std::runtime_error("Xvfb did not start");
    }
    ~XvfbDisplay() { stopProcess(pid_); }

    std::string name() const { return ":" + std::to_string(number_); }

private:
    TempDir dir_;
    int number_ = -1;
    pid_t pid_ = -1;
};

// How the server sends pictures: the graphics pipeline with only its
// lossless planar codec (pictures compare exactly), the pipeline with every
// codec the server has (as shipped: lossy progressive first), or no pipeline
// at all (bitmap updates).
enum class RdpPictures { LosslessPipeline, AnyCodec, Bitmaps };

struct RdpServerOptions {
    bool nla = false; // else TLS without a login
    int width = 1920, height = 1080;
    RdpPictures pictures = RdpPictures::LosslessPipeline;
};

class RdpServer {
public:
    static constexpr const char* user = "tarnelrdp";
    static constexpr const char* password = "Rdp-test-pw-1";

    static bool available() { return run("command -v freerdp-shadow-cli3 >/dev/null && command -v Xvfb >/dev/null") == 0; }

    explicit RdpServer(RdpServerOptions options = {}) : options_(options), display_(options.width, options.height)
    {
        if (options_.nla && run("winpr-hash3 -u " + std::string(user) + " -p " + password + " -f sam > " + (dir_ / "sam")) != 0)
            throw std::runtime_error("winpr-hash3 failed");
        start(0);
    }
    ~RdpServer() { stop(); }

    int port() const { return port_; }
    std::string display() const { return display_.name(); }
    std::string log() const { return readFile(dir_ / "shadow.log"); }

    // The same port and display with a new certificate.
    void restartWithNewCertificate()
    {
        stop();
        ++generation_;
        start(port_);
    }

    void stop() { stopProcess(pid_); }

private:
    void start(int port)
    {
        const std::string config = dir_ / ("config" + std::to_string(generation_));
        ::mkdir(config.c_str(), 0700);
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = port ? port : freeTcpPort();
            std::vector<std::string> args = {"freerdp-shadow-cli3", "/bind-address:127.0.0.1", "/port:" + std::to_string(port_)};
            if (options_.nla) {
                args.push_back("/sec:nla");
                args.push_back("/sam-file:" + (dir_ / "sam"));
            } else {
                args.push_back("-auth");
                args.push_back("/sec:tls");
            }
            if (options_.pictures == RdpPictures::LosslessPipeline)
                args.insert(args.end(), {"-gfx-progressive", "-gfx-rfx", "-gfx-avc420", "-gfx-avc444"});
            else if (options_.pictures == RdpPictures::Bitmaps)
                args.push_back("-gfx");
            std::vector<std::string> env = {"DISPLAY=" + display_.name(), "XDG_CONFIG_HOME=" + config};
#ifdef TARNEL_TEST_NO_ACK_TIMEOUT
            // Tests wait for signs, not clocks: the server does not drop a
            // client that has not read for 9 s (see no_ack_timeout.cpp).
            env.push_back(std::string("LD_PRELOAD=") + TARNEL_TEST_NO_ACK_TIMEOUT);
#endif
            pid_ = spawnWithEnv(args, env, dir_ / "shadow.log");
            for (int i = 0; i < 300; ++i) {
                if (canConnect(port_)) return;
                int status;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            stop();
            if (port) std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the old socket may linger
        }
        throw std::runtime_error("freerdp-shadow-cli3 did not start: " + log());
    }

    RdpServerOptions options_;
    TempDir dir_;
    XvfbDisplay display_;
    int port_ = 0;
    int generation_ = 0;
    pid_t pid_ = -1;
};

} // namespace tarnel::testing

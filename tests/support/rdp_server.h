#pragma once
// A real RDP server for the tests and benchmarks: Xvfb on a free display and
// FreeRDP's shadow server on 127.0.0.1 and a free port, showing that
// display. Either TLS without a login, or NLA against a SAM file with one
// user. Its own XDG_CONFIG_HOME holds the server certificate; a fresh one
// gives a new certificate.

#include "support/local_server.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::testing {

// An X server of its own. Xvfb picks a free display number itself (X's own
// lock against every other X server) and writes it to a pipe once it takes
// clients: the number read is surely this server's. It never resets: an X
// server resets when its last client leaves, and a client that comes
// meanwhile (the RDP server started again) fails to connect. Keys do not
// repeat: on a busy machine a key's release can come after the repeat
// delay, and each key sent must be one press and one release.
class XvfbDisplay {
public:
    explicit XvfbDisplay(int width = 1920, int height = 1080)
    {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
        // Xvfb gets the write end as its descriptor 3; moved up first, so
        // that it is not 3 already (which would keep it close-on-exec).
        const int writeEnd = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
        ::close(pipeFds[1]);
        const int readEnd = pipeFds[0];
        pid_ = spawnWithEnv({"Xvfb", "-displayfd", "3", "-noreset", "-r", "-screen", "0",
                                std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
            {}, dir_ / "xvfb.log", writeEnd);
        ::close(writeEnd);
        std::string number;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{readEnd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                char buf[16];
                ssize_t n = ::read(readEnd, buf, sizeof buf);
                if (n <= 0) break; // ended without a display
                number.append(buf, static_cast<std::size_t>(n));
            } else if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
        }
        ::close(readEnd);
        if (number.find('\n') == std::string::npos) {
            stopProcess(pid_);
            throw std::runtime_error("Xvfb did not start: " + readFile(dir_ / "xvfb.log"));
        }
        number_ = std::stoi(number);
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
        start(false);
    }
    ~RdpServer() { stop(); }

    int port() const { return port_.port(); }
    std::string display() const { return display_.name(); }
    std::string log() const { return readFile(dir_ / "shadow.log"); }

    // The same port and display with a new certificate.
    void restartWithNewCertificate()
    {
        stop();
        ++generation_;
        start(true);
    }

    void stop() { stopProcess(pid_); }

private:
    // Ready once the server itself listens on the kept port; should another
    // program listen there all the same, it starts again on another port,
    // unless it must keep its port.
    void start(bool samePort)
    {
        const std::string config = dir_ / ("config" + std::to_string(generation_));
        ::mkdir(config.c_str(), 0700);
        for (int attempt = 0;; ++attempt) {
            std::vector<std::string> args = {"freerdp-shadow-cli3", "/bind-address:127.0.0.1", "/port:" + std::to_string(port())};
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
            if (waitUntilListening(pid_, port())) return;
            stop();
            if (samePort || attempt == 4) break;
            port_ = ReservedPort();
        }
        throw std::runtime_error("freerdp-shadow-cli3 did not start: " + log());
    }

    RdpServerOptions options_;
    TempDir dir_;
    XvfbDisplay display_;
    ReservedPort port_;
    int generation_ = 0;
    pid_t pid_ = -1;
};

} // namespace tarnel::testing

#pragma once
// The project's own RDP server (support/rdp_clipboard_server.cpp) on a port
// of 127.0.0.1 kept for it, with a fresh certificate, started with the given
// options; stopped when this goes. TLS without a login.

#include "support/local_server.h"
#include "support/temp_dir.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnel::testing {

class OwnRdpServer {
public:
    OwnRdpServer(const std::string& executable, std::vector<std::string> options = {},
        const std::string& offer = "copied on the server")
    {
        if (run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dir_ / "key.pem") + " -out " + (dir_ / "cert.pem") +
                " -days 1 -subj /CN=localhost 2>/dev/null") != 0)
            throw std::runtime_error("openssl failed");
        // Ready once the server itself listens on the kept port; should
        // another program listen there all the same, it starts on another.
        for (int attempt = 0; attempt < 5; ++attempt, port_ = ReservedPort()) {
            std::vector<std::string> args = {executable, std::to_string(port()), dir_ / "cert.pem", dir_ / "key.pem", offer, dir_ / "received"};
            args.insert(args.end(), options.begin(), options.end());
            pid_ = spawnWithEnv(args, {}, dir_ / "server.log");
            if (waitUntilListening(pid_, port())) return;
            stopProcess(pid_);
        }
        throw std::runtime_error("the RDP server did not start: " + log());
    }
    ~OwnRdpServer() { stopProcess(pid_); }
    OwnRdpServer(const OwnRdpServer&) = delete;
    OwnRdpServer& operator=(const OwnRdpServer&) = delete;

    int port() const { return port_.port(); }
    std::string log() const { return readFile(dir_ / "server.log"); }
    // Where the server writes the text a client puts on the clipboard.
    std::string received() const { return dir_ / "received"; }

private:
    TempDir dir_;
    ReservedPort port_;
    pid_t pid_ = -1;
};

} // namespace tarnel::testing

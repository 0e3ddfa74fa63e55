// Starts the tests' RDP server (Xvfb + freerdp-shadow-cli3 on 127.0.0.1) and
// keeps it until interrupted (Ctrl+C, SIGTERM), for checking the remote
// desktop view by hand:
//
//   rdp_test_server [--nla]
//   -> display :N port P [user U password W]
//
// Then e.g. `rdp_animate :N full` draws on it and a connection to
// 127.0.0.1:P shows it.

#include "support/rdp_server.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
} // namespace

int main(int argc, char** argv)
{
    tarnel::testing::RdpServerOptions options;
    options.nla = argc > 1 && std::strcmp(argv[1], "--nla") == 0;
    tarnel::testing::RdpServer server(options);
    if (options.nla)
        std::printf("display %s port %d user %s password %s\n", server.display().c_str(), server.port(),
            tarnel::testing::RdpServer::user, tarnel::testing::RdpServer::password);
    else
        std::printf("display %s port %d\n", server.display().c_str(), server.port());
    std::fflush(stdout);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!stop) pause();
    return 0;
}

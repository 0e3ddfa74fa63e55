// Remote desktop frames against FreeRDP's shadow server on Xvfb, with the
// screen still or driven by rdp_animate (beside this program): frames the
// back end takes from FreeRDP per second, the frame updates a view following
// the session receives per second and their size, and CPU per frame; then
// the same animation viewed by xfreerdp3 (on a display of its own) for its
// CPU. The server runs as it ships: over the graphics pipeline it sends its
// whole screen in every frame, up to 32 a second, even when nothing moves,
// so a client's CPU goes mostly into decoding those.
// Prints RESULT lines (bench/run.sh).

#include "rdp/freerdp_backend.h"
#include "rdp/rdp_service.h"
#include "support/rdp_server.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

double processCPUSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double childCPUSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string animator;

pid_t animate(const std::string& display, const char* mode)
{
    return testing::spawnWithEnv({animator, display, mode, "0", "60"}, {}, "/dev/null");
}

struct Figures {
    double published = 0, served = 0, mbPerSec = 0, cpuPerFrameMs = 0, cpuShare = 0;
};

Figures measure(const testing::RdpServer& server, const char* mode, std::chrono::seconds window)
{
    rdp::FreeRDPOptions options;
    options.certificateCheck = [](const std::string&, int, const rdp::ServerCertificate&) { return ok(); };
    rdp::FreeRDPBackend* backend = nullptr;
    rdp::RDPService svc([&] {
        auto b = std::make_unique<rdp::FreeRDPBackend>(options);
        backend = b.get();
        return b;
    });
    rdp::RDPConfig c;
    c.Hostname = "127.0.0.1";
    c.Port = server.port();
    c.Security = "tls";
    auto id = svc.Connect(c, 1);
    if (!id.ok()) {
        std::fprintf(stderr, "connect: %s\n", id.error().message().c_str());
        std::exit(1);
    }
    pid_t anim = mode ? animate(server.display(), mode) : 0; // no mode: a still desktop
    // The view's loop: ask for what changed, long-polling.
    std::atomic<bool> stop{false};
    std::atomic<long> updates{0}, bytes{0}, counting{0};
    std::thread view([&] {
        std::uint64_t seq = 0;
        while (!stop) {
            auto u = svc.GetFrameUpdate(*id, seq, 1000);
            if (!u.ok()) break;
            seq = u->seq;
            if (!counting || u->rects.empty()) continue;
            ++updates;
            for (const auto& r : u->rects) bytes += static_cast<long>(r.data.size() * 4 / 3); // as Base64
        }
    });
    std::this_thread::sleep_for(2s); // warm up: the first full screens
    const auto published0 = backend->framesPublished();
    const double cpu0 = processCPUSeconds();
    const auto t0 = Clock::now();
    counting = 1;
    std::this_thread::sleep_for(window);
    counting = 0;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCPUSeconds() - cpu0;
    const double published = static_cast<double>(backend->framesPublished() - published0);
    stop = true;
    view.join();
    if (anim) testing::stopProcess(anim);
    (void)svc.Disconnect(*id);

    Figures f;
    f.published = published / secs;
    f.served = updates / secs;
    f.mbPerSec = bytes / secs / 1e6;
    f.cpuPerFrameMs = published > 0 ? cpu / published * 1000 : 0;
    f.cpuShare = cpu / secs * 100;
    return f;
}

// xfreerdp3 on a display of its own, viewing the same animation. By
// default it takes the graphics pipeline as the back end does (it also
// offers RemoteFX, which this server then sends in place of the progressive
// codec: the same frames, a cheaper codec); with bitmapUpdates it goes
// without the pipeline.
double xfreerdpCPUShare(const testing::RdpServer& server, const char* mode, std::chrono::seconds window, bool bitmapUpdates)
{
    testing::XvfbDisplay own(1920, 1080);
    testing::TempDir dir;
    pid_t anim = animate(server.display(), mode);
    std::vector<std::string> args = {"xfreerdp3", "/v:127.0.0.1:" + std::to_string(server.port()), "/sec:tls", "/u:bench", "/p:bench",
        "/cert:ignore", "/size:1920x1080", "-grab-keyboard", "/log-level:ERROR"};
    if (bitmapUpdates) args.push_back("-gfx");
    pid_t client = testing::spawnWithEnv(args,
        {"DISPLAY=" + own.name(), "HOME=" + dir.path()}, dir / "xfreerdp.log");
    std::this_thread::sleep_for(3s);
    const double cpu0 = childCPUSeconds(client);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const double share = (childCPUSeconds(client) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 100;
    testing::stopProcess(client);
    testing::stopProcess(anim);
    return share;
}

} // namespace

int main(int, char** argv)
{
    std::string self = argv[0];
    animator = self.substr(0, self.rfind('/') + 1) + "rdp_animate";
    if (!testing::RdpServer::available()) {
        std::fprintf(stderr, "needs Xvfb and freerdp-shadow-cli3\n");
        return 1;
    }
    testing::RdpServer server({.pictures = testing::RdpPictures::AnyCodec}); // as the server ships
    // CI sets TARNEL_BENCH_QUICK=1: shorter samples of the same figures.
    const auto window = std::getenv("TARNEL_BENCH_QUICK") ? 3s : 6s;

    auto still = measure(server, nullptr, window);
    std::printf("RESULT\tRDP back-end CPU, still desktop\t%.1f\t%% core\t-\t-\n", still.cpuShare);
    std::printf("RESULT\tRDP frames from FreeRDP, still desktop\t%.1f\tframes/s\t-\t-\n", still.published);

    // The two animations, under the names the figures have always had.
    struct Phase {
        const char *mode, *framesName, *framesGoal, *name;
    } phases[] = {
        {"small", "256x256 animation at 60/s", "<= 62 (16 ms pace)", "256x256 animation"},
        {"full", "full 1920x1080 change every frame", "-", "full 1920x1080 change"},
    };
    for (const Phase& p : phases) {
        auto f = measure(server, p.mode, window);
        std::printf("RESULT\tRDP frames from FreeRDP, %s\t%.1f\tframes/s\t%s\t-\n", p.framesName, f.published, p.framesGoal);
        std::printf("RESULT\tRDP updates served to a view, %s\t%.1f\tupdates/s\t>= 15\t-\n", p.name, f.served);
        std::printf("RESULT\tRDP update bytes to a view (Base64), %s\t%.2f\tMB/s\t< 35\t-\n", p.name, f.mbPerSec);
        std::printf("RESULT\tRDP back-end CPU per frame, %s\t%.2f\tms\t-\t-\n", p.name, f.cpuPerFrameMs);
        const double peer = xfreerdpCPUShare(server, p.mode, window, false);
        const double peerBitmaps = xfreerdpCPUShare(server, p.mode, window, true);
        std::printf("RESULT\tRDP back-end CPU, %s\t%.0f\t%% core\t<= 2x xfreerdp3\txfreerdp3 %.0f %% core (%.2fx); "
                    "with -gfx %.0f %% core\n",
            p.name, f.cpuShare, peer, f.cpuShare / peer, peerBitmaps);
    }
    return 0;
}

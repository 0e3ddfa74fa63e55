// Remote desktop frames from two servers: frames the back end takes from
// FreeRDP per second, the frame updates a view following the session
// receives per second and their size, and CPU per frame; then the same
// animation viewed by xfreerdp3 (on a display of its own) for its CPU.
//
// - FreeRDP's shadow server on Xvfb, with the screen still or driven by
//   rdp_animate (beside this program). It runs as it ships: over the
//   graphics pipeline it sends its whole screen in every frame, up to 32 a
//   second, even when nothing moves, so a client's CPU goes mostly into
//   decoding those.
// - The project's own server (tests/support/rdp_clipboard_server.cpp), which
//   draws the same motions itself and sends only what changed, by bitmap
//   updates or through the graphics pipeline, at up to 60 frames a second
//   paced by the client: both clients get the very same updates.
// First, with no server, what the back end adds to each full-screen frame.
// Prints RESULT lines (bench/run.sh).

#include "rdp/frame_updates.h"
#include "rdp/freerdp_backend.h"
#include "rdp/pixel_buffer.h"
#include "rdp/rdp_service.h"
#include "support/rdp_own_server.h"
#include "support/rdp_server.h"

#include <sys/resource.h>
#include <time.h>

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

double threadCPUSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What the back end adds to each full-screen frame FreeRDP renders, with no
// server: taking the frame into the picture (FreeRDP's byte order, every
// pixel changed) and serving it, moving, to a view as JPEG. CPU of this
// thread, in ms per frame.
void pictureCosts(int frames)
{
    constexpr int W = 1920, H = 1080;
    std::vector<std::uint8_t> a(static_cast<std::size_t>(W) * H * 4), b(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<std::uint8_t>(i * 7 + i / 7680);
        b[i] = static_cast<std::uint8_t>(a[i] + 1);
    }
    auto buffer = std::make_shared<rdp::PixelBuffer>(0, 0);
    buffer->Publish(a.data(), W, H, W * 4, {}, rdp::PixelBuffer::Order::BGRA);
    rdp::FrameUpdater view(buffer, rdp::FrameUpdatePolicy{});
    std::uint64_t seq = view.Get(0, 0)->seq;
    double publish = 0, serve = 0;
    for (int i = 0; i < frames; ++i) {
        const double t0 = threadCPUSeconds();
        buffer->Publish((i % 2 ? a : b).data(), W, H, W * 4, {{0, 0, W, H}}, rdp::PixelBuffer::Order::BGRA);
        const double t1 = threadCPUSeconds();
        seq = view.Get(seq, 0)->seq;
        serve += threadCPUSeconds() - t1;
        publish += t1 - t0;
    }
    std::printf("RESULT\tRDP picture: a changed 1920x1080 frame taken in\t%.2f\tms\t-\t-\n", publish / frames * 1000);
    std::printf("RESULT\tRDP picture: a moving 1920x1080 frame of fine detail served to a view (JPEG)\t%.2f\tms\t-\t-\n", serve / frames * 1000);
}

pid_t animate(const std::string& display, const char* mode)
{
    return testing::spawnWithEnv({animator, display, mode, "0", "60"}, {}, "/dev/null");
}

struct Figures {
    double published = 0, served = 0, mbPerSec = 0, cpuPerFrameMs = 0, cpuShare = 0;
};

// Where the pictures come from: a server showing an X display that
// rdp_animate drives, or (no display) one that draws them itself.
// The own server also keeps a count of the frames it sent (frameCount), so
// CPU per frame is per frame the client was sent.
struct Source {
    int port = 0;
    std::string display;
    std::string frameCount;
};

double framesSent(const Source& server)
{
    if (server.frameCount.empty()) return 0;
    std::ifstream f(server.frameCount);
    double n = 0;
    f >> n;
    return n;
}

// CI sets TARNEL_BENCH_QUICK=1: shorter samples and warm-ups of the same
// figures.
const bool quick = std::getenv("TARNEL_BENCH_QUICK") != nullptr;

Figures measure(const Source& server, const char* mode, std::chrono::seconds window)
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
    c.Port = server.port;
    c.Width = 1920; // what the own server draws on; the shadow server has its screen's
    c.Height = 1080;
    c.Security = "tls";
    auto id = svc.Connect(c, 1);
    if (!id.ok()) {
        std::fprintf(stderr, "connect: %s\n", id.error().message().c_str());
        std::exit(1);
    }
    pid_t anim = mode && !server.display.empty() ? animate(server.display, mode) : 0; // no mode: a still desktop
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
            for (const auto& r : u->rects) bytes += static_cast<long>(r.data.size()); // as the binary path carries them
        }
    });
    std::this_thread::sleep_for(quick ? 1s : 2s); // warm up: the first full screens
    const auto published0 = backend->framesPublished();
    const double sent0 = framesSent(server);
    const double cpu0 = processCPUSeconds();
    const auto t0 = Clock::now();
    counting = 1;
    std::this_thread::sleep_for(window);
    counting = 0;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCPUSeconds() - cpu0;
    const double published = server.frameCount.empty() ? static_cast<double>(backend->framesPublished() - published0)
                                                        : framesSent(server) - sent0;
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
struct PeerFigures {
    double cpuShare = 0, framesPerSecond = 0, cpuPerFrameMs = 0;
};

PeerFigures xfreerdp(const Source& server, const char* mode, std::chrono::seconds window, bool bitmapUpdates)
{
    testing::XvfbDisplay own(1920, 1080);
    testing::TempDir dir;
    pid_t anim = server.display.empty() ? 0 : animate(server.display, mode);
    std::vector<std::string> args = {"xfreerdp3", "/v:127.0.0.1:" + std::to_string(server.port), "/sec:tls", "/u:bench", "/p:bench",
        "/cert:ignore", "/size:1920x1080", "-grab-keyboard", "/log-level:ERROR"};
    if (bitmapUpdates) args.push_back("-gfx");
    pid_t client = testing::spawnWithEnv(args,
        {"DISPLAY=" + own.name(), "HOME=" + dir.path()}, dir / "xfreerdp.log");
    std::this_thread::sleep_for(quick ? 2s : 3s);
    const double cpu0 = childCPUSeconds(client), sent0 = framesSent(server);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const double cpu = childCPUSeconds(client) - cpu0, sent = framesSent(server) - sent0;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    testing::stopProcess(client);
    if (anim) testing::stopProcess(anim);
    PeerFigures f;
    f.cpuShare = cpu / secs * 100;
    f.framesPerSecond = sent / secs;
    f.cpuPerFrameMs = sent > 0 ? cpu / sent * 1000 : 0;
    return f;
}

} // namespace

int main(int, char** argv)
{
    const std::string self = argv[0], dir = self.substr(0, self.rfind('/') + 1);
    animator = dir + "rdp_animate";
    if (!testing::RdpServer::available()) {
        std::fprintf(stderr, "needs Xvfb and freerdp-shadow-cli3\n");
        return 1;
    }
    // CI's quick run: the own server's pictures by the graphics pipeline
    // only, and xfreerdp3 on the shadow server with it only.
    const auto window = quick ? 3s : 6s;
    pictureCosts(quick ? 30 : 120);
    {
        testing::RdpServer server({.pictures = testing::RdpPictures::AnyCodec}); // as the server ships
        const Source shadow{server.port(), server.display()};
        auto still = measure(shadow, nullptr, window);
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
            auto f = measure(shadow, p.mode, window);
            std::printf("RESULT\tRDP frames from FreeRDP, %s\t%.1f\tframes/s\t%s\t-\n", p.framesName, f.published, p.framesGoal);
            std::printf("RESULT\tRDP updates served to a view, %s\t%.1f\tupdates/s\t>= 15\t-\n", p.name, f.served);
            std::printf("RESULT\tRDP update bytes to a view, %s\t%.2f\tMB/s\t< 35\t-\n", p.name, f.mbPerSec);
            std::printf("RESULT\tRDP back-end CPU per frame, %s\t%.2f\tms\t-\t-\n", p.name, f.cpuPerFrameMs);
            const double peer = xfreerdp(shadow, p.mode, window, false).cpuShare;
            const std::string peerBitmaps =
                quick ? "" : "; with -gfx " + std::to_string(static_cast<int>(xfreerdp(shadow, p.mode, window, true).cpuShare)) + " % core";
            std::printf("RESULT\tRDP back-end CPU, %s\t%.0f\t%% core\t<= 1.0x xfreerdp3\txfreerdp3 %.0f %% core (%.2fx)%s\n", p.name,
                f.cpuShare, peer, f.cpuShare / peer, peerBitmaps.c_str());
        }
    }
    // The own server: the same motions, only what changed, the same updates
    // for both clients.
    for (const char* pictures : {"gfx", "bitmaps"}) {
        if (quick && pictures != std::string("gfx")) continue;
        for (const char* mode : {"small", "full"}) {
            const std::string name = std::string(mode == std::string("small") ? "256x256 animation" : "full 1920x1080 change") +
                                     ", own server (" + (pictures == std::string("gfx") ? "graphics pipeline" : "bitmap updates") + ")";
            testing::TempDir counts;
            const std::vector<std::string> options = {"--animate", mode, "--pictures", pictures, "--frame-count", counts / "frames"};
            Figures f;
            PeerFigures peer;
            {
                testing::OwnRdpServer server(dir + "../tests/rdp_clipboard_server", options);
                f = measure({server.port(), "", counts / "frames"}, mode, window);
            }
            {
                testing::OwnRdpServer server(dir + "../tests/rdp_clipboard_server", options);
                peer = xfreerdp({server.port(), "", counts / "frames"}, mode, window, false);
            }
            std::printf("RESULT\tRDP frames taken, %s\t%.1f\tframes/s\t>= 30\txfreerdp3 %.1f frames/s\n", name.c_str(), f.published,
                peer.framesPerSecond);
            std::printf("RESULT\tRDP back-end CPU per frame, %s\t%.2f\tms\t<= 1.0x xfreerdp3\txfreerdp3 %.2f ms (%.2fx)\n", name.c_str(),
                f.cpuPerFrameMs, peer.cpuPerFrameMs, f.cpuPerFrameMs / peer.cpuPerFrameMs);
            std::printf("RESULT\tRDP back-end CPU, %s\t%.0f\t%% core\t-\txfreerdp3 %.0f %% core\n", name.c_str(), f.cpuShare, peer.cpuShare);
        }
    }
    return 0;
}

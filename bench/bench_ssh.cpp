// SSH sessions against a real sshd on loopback, beside OpenSSH's own client
// reading the same bytes in the same run. Prints RESULT lines (bench/run.sh).

#include "db/migrate.h"
#include "ssh/ssh_service.h"
#include "support/sshd_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unistd.h>

using namespace tarnel;
using Clock = std::chrono::steady_clock;
using testing::SshdServer;

namespace {

// Carries output from the service's callback to the main thread. The callback calls add, main
// blocks on cv, and mu guards both tail and bytes.
struct Sink {
    std::mutex mu;
    std::condition_variable cv;
    std::string tail; // the last bytes seen, to find markers
    std::size_t bytes = 0;
    void add(std::string_view b)
    {
        std::lock_guard lock(mu);
        bytes += b.size();
        tail.append(b);
        // Bounds memory while 100 MB streams past. A marker stays findable only until 4096 further
        // bytes arrive, so it has to come last in a command's output. bytes is not trimmed and
        // keeps the full count.
        if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
        cv.notify_all();
    }
    bool waitFor(const std::string& marker, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        std::unique_lock lock(mu);
        // The predicate is tested before sleeping, so a marker that came before this call still
        // counts. Returns false once the limit passes.
        return cv.wait_for(lock, limit, [&] { return tail.find(marker) != std::string::npos; });
    }
    void reset()
    {
        std::lock_guard lock(mu);
        tail.clear();
        bytes = 0;
    }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long rssKiB()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    // statm counts pages: with 4096-byte pages, 1000 resident pages give 4000 KiB. Yields 0 if the
    // file can't be opened or parsed.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main()
{
    if (!SshdServer::available()) {
        std::fprintf(stderr, "bench_ssh needs root and /usr/sbin/sshd\n");
        return 1;
    }
    testing::TempDir dir;
    SshdServer server;
    testing::run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "id"));
    server.authorize(testing::readFile(dir / "id.pub"));
    // 100 MB of printable text, readable by the test user.
    const std::string data = server.dir() / "data.txt";
    testing::run("base64 -w 76 /dev/urandom | head -c 100000000 > " + data + " && chmod 644 " + data);
    const double megabytes = 100.0;

    auto db = db::Database::Open(dir / "tarnel.db").value();
    (void)db::Migrate(*db);
    // Declared before the service, so it is destroyed after it and outlives the callback that
    // refers to it.
    Sink sink;
    // Acknowledged at once, like a page that keeps up.
    ssh::SSHService* self = nullptr;
    ssh::SSHService service(std::make_shared<ssh::HostKeyStore>(db), [&](const std::string& id, std::string_view b) {
        sink.add(b);
        (void)self->AckOutput(id, static_cast<std::int64_t>(b.size()));
    }, {});
    // The callback needs the service it is itself passed to, so it goes through this pointer,
    // which must be set before the first connect.
    self = &service;
    auto connect = [&] {
        std::vector<ssh::AuthMethod> auth;
        auth.push_back(ssh::BuildPasswordAuth(SshdServer::password));
        return service.Connect("127.0.0.1", server.port(), SshdServer::user, auth, 120, 40).value();
    };

    // Output throughput: the shell prints the file through its pty.
    std::string id = connect();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // past the shell integration line
    std::vector<double> ours, peer;
    for (int run = 0; run < 3; ++run) {
        // Drops the previous run's END-42, which would otherwise end the wait at once.
        sink.reset();
        auto t0 = Clock::now();
        (void)service.Write(id, "cat " + data + "; echo END-$((40+2))\n");
        // The terminal echoes the typed $((40+2)) unexpanded, so END-42 appears only when the
        // shell runs the echo, after cat has finished.
        if (!sink.waitFor("END-42")) return 1;
        ours.push_back(megabytes / seconds(Clock::now() - t0));

        t0 = Clock::now();
        // -tt forces a remote pty although a command is given, so the peer's bytes cross a pty
        // too.
        testing::run("ssh -tt -q -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i " + (dir / "id") + " -p " +
                     std::to_string(server.port()) + " " + SshdServer::user + "@127.0.0.1 cat " + data + " > /dev/null");
        peer.push_back(megabytes / seconds(Clock::now() - t0));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(peer.begin(), peer.end());
    std::printf("RESULT\tSSH shell output, 100 MB through the pty (median of 3)\t%.0f\tMB/s\t>= 0.8x OpenSSH ssh\t%.0f MB/s (%.2fx)\n",
        ours[1], peer[1], ours[1] / peer[1]);

    // Keystroke echo: one byte written, the same byte back at the callback.
    (void)service.Write(id, "clear\n");
    // Lets the output of clear arrive first, so it isn't taken for the first echo.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> echo;
    for (int i = 0; i < 600; ++i) {
        if (i % 100 == 99) {
            (void)service.Write(id, "\x15"); // Ctrl+U keeps the line short
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::size_t before;
        {
            // Read before the write, so a fast echo can't already be included, and unlocked again
            // so the callback can get in.
            std::lock_guard lock(sink.mu);
            before = sink.bytes;
        }
        auto t0 = Clock::now();
        (void)service.Write(id, "a");
        std::unique_lock lock(sink.mu);
        // Any new output ends the wait. A timeout isn't treated as an error: it enters the samples
        // as about 2000 ms.
        sink.cv.wait_for(lock, std::chrono::seconds(2), [&] { return sink.bytes > before; });
        echo.push_back(seconds(Clock::now() - t0) * 1e3);
    }
    (void)service.Write(id, "\x15");
    std::sort(echo.begin(), echo.end());
    std::printf("RESULT\tkeystroke echo p50\t%.3f\tms\t-\t-\n", echo[echo.size() / 2]);
    // With 600 samples the index is 594, leaving five slower ones above it.
    std::printf("RESULT\tkeystroke echo p99\t%.3f\tms\t< 2 ms\t-\n", echo[echo.size() * 99 / 100]);
    (void)service.Disconnect(id);

    // Memory of idle sessions.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Taken after the first session is closed, so the growth measured belongs to the twenty opened
    // next.
    long before = rssKiB();
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(connect());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = rssKiB();
    // Covers this process only, as sshd runs separately. Growth of 6000 KiB would print 300.
    std::printf("RESULT\tmemory per open idle SSH session (20 open)\t%.0f\tKiB\t-\t-\n", (after - before) / 20.0);
    for (const auto& s : ids) (void)service.Disconnect(s);
    return 0;
}

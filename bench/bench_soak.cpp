// Soak: 32 SSH sessions kept busy against a real sshd on loopback, beside
// one remote desktop on the shadow server with its screen animated, for a
// number of minutes (first argument, 1 when none). Each shell prints lines
// without pause and now and then a burst, answers the lines typed into it, is
// resized, has its folder listed over SFTP, and is closed and opened again in
// turn, one every 2 s. The output is acknowledged as a page keeps up with it,
// and the desktop's frame updates are pulled as its view does.
// The process's own PSS, open files and threads are sampled once the run has
// settled (minute 1, or a fifth of a shorter run) and at the end, with every
// session open both times; their growth is the figure. Prints RESULT lines
// (bench/run.sh); never passes or fails on time.
//   bench_soak [minutes [seconds between reconnects [SSH sessions]]]
// The last two are for telling where a growth comes from.

#include "db/migrate.h"
#include "rdp/freerdp_backend.h"
#include "rdp/rdp_service.h"
#include "sftp/sftp_service.h"
#include "ssh/ssh_service.h"
#include "support/rdp_server.h"
#include "support/sshd_server.h"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace std::chrono_literals;
using namespace tarnel;
using Clock = std::chrono::steady_clock;
using testing::SshdServer;

namespace {

constexpr auto kTick = 50ms;        // the driver's pace: one line typed per tick
constexpr auto kSilenceLimit = 20s; // a shell that prints a line every 50 ms went quiet

struct Sample {
    double pssMiB = 0;
    long fds = 0, threads = 0;
};

Sample sample()
{
    Sample s;
    std::ifstream rollup("/proc/self/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0) s.pssMiB = std::stod(line.substr(4)) / 1024.0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++s.fds;
        ::closedir(d);
        --s.fds; // the listing's own
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
    return s;
}

// Every failing call and every unexpected end; the first few are shown.
struct Errors {
    std::atomic<long> count{0};
    std::mutex mu;
    std::vector<std::string> first;
    Clock::time_point start = Clock::now();
    void add(const std::string& what)
    {
        ++count;
        std::lock_guard lock(mu);
        if (first.size() < 10) {
            first.push_back(what);
            std::fprintf(stderr, "error at %.1f s: %s\n", std::chrono::duration<double>(Clock::now() - start).count(), what.c_str());
        }
    }
};

struct Slot {
    std::mutex mu;
    std::string id;         // "" while closed
    bool busy = false;      // being closed or opened: the driver leaves it alone
    std::string tail;       // the last output, to find answers in
    std::string waitingFor; // the answer to the last line typed
    Clock::time_point typedAt, lastOutput;
    bool silent = false; // already reported as quiet
};

// The shell's work: a line every 50 ms or so, each line typed in answered,
// and every 300 lines a burst of 40000 short lines. The pause is a read that
// times out on a pipe of its own, and a typed line is read only once it is
// whole: a read timing out halfway through a line would lose its start.
std::string busyLoop(int n)
{
    return "i=" + std::to_string(n * 37) +
           "; p=$(mktemp -u); mkfifo $p; exec 3<>$p; rm $p; "
           "while :; do read -r -t 0.05 -u 3; if read -t 0; then read -r l; echo \"got: $l\"; fi; i=$((i+1)); "
           "echo \"soak line $i ................................................................\"; "
           "if [ $((i % 300)) = 0 ]; then seq -w 1 40000; fi; done\n";
}

// What each open file descriptor is, to name the ones a run leaves behind.
std::vector<std::string> openFiles()
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {};
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0) out.push_back(std::string(e->d_name) + " -> " + target);
        }
        ::closedir(d);
    }
    return out;
}

// The processes a session leaves behind once its sshd has gone are adopted
// by this process (a subreaper), so they can be waited for at the end rather
// than outlive the run. Counts those still running and the listener's own
// children (one per connection), and reaps those that have ended; the
// servers' and the animation's processes are not counted.
long sessionProcesses(long sshdPid, pid_t animation)
{
    long alive = 0;
    const long self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        const long pid = std::atol(e->d_name);
        if (pid <= 0 || pid == sshdPid || pid == animation) continue;
        std::ifstream st(std::string("/proc/") + e->d_name + "/status");
        std::string name, state;
        long ppid = 0;
        for (std::string line; std::getline(st, line);) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.rfind("State:", 0) == 0) state = line.substr(line.find_first_not_of(" \t", 6));
            else if (line.rfind("PPid:", 0) == 0) ppid = std::atol(line.c_str() + 5);
        }
        if (ppid == sshdPid && sshdPid > 1) ++alive;
        else if (ppid == self && name.rfind("Xvfb", 0) != 0 && name.rfind("freerdp-shadow", 0) != 0) {
            if (state.rfind("Z", 0) == 0) ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
            else ++alive;
        }
    }
    ::closedir(d);
    return alive;
}

int run(double minutes, std::chrono::milliseconds rotateEvery, int sessions, const std::string& animator)
{
    if (!SshdServer::available()) throw std::runtime_error("needs root and /usr/sbin/sshd");
    if (!testing::RdpServer::available()) throw std::runtime_error("needs Xvfb and freerdp-shadow-cli3");
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    SshdServer sshd;
    testing::RdpServer rdpServer({.pictures = testing::RdpPictures::AnyCodec}); // as the server ships
    testing::TempDir work;
    const std::string home = "/home/" + std::string(SshdServer::user);

    Errors errors;
    std::atomic<long> reconnects{0}, listings{0}, typed{0}, resizes{0}, rdpUpdates{0};
    std::atomic<long long> sshBytes{0};
    std::vector<Slot> slots(sessions);
    std::shared_mutex idsMu;
    std::unordered_map<std::string, int> slotOf;

    auto db = db::Database::Open(work / "tarnel.db");
    if (!db.ok() || !db::Migrate(**db).ok()) throw std::runtime_error("cannot open the database");
    sftp::SFTPService files;
    ssh::SSHService* sshSelf = nullptr;
    auto onOutput = [&](const std::string& id, std::string_view bytes) {
        sshBytes += static_cast<long long>(bytes.size());
        // Shown at once: the page keeps up.
        (void)sshSelf->AckOutput(id, static_cast<std::int64_t>(bytes.size()));
        int n;
        {
            std::shared_lock lock(idsMu);
            auto it = slotOf.find(id);
            if (it == slotOf.end()) return; // before Connect returned, or after the close
            n = it->second;
        }
        Slot& s = slots[n];
        std::lock_guard lock(s.mu);
        s.lastOutput = Clock::now();
        s.silent = false;
        s.tail.append(bytes);
        if (!s.waitingFor.empty() && s.tail.find(s.waitingFor) != std::string::npos) {
            s.waitingFor.clear();
            s.tail.clear();
        }
        if (s.tail.size() > 4096) s.tail.erase(0, s.tail.size() - 4096);
    };
    auto onClosed = [&](const std::string& id, const std::string& reason) {
        files.RemoveClient(id); // what rides on the connection goes first, as in the app
        if (reason != "disconnected") errors.add("ssh session ended: " + reason);
    };
    ssh::SSHService ssh(std::make_shared<ssh::HostKeyStore>(*db), onOutput, {}, onClosed);
    sshSelf = &ssh;
    std::vector<ssh::AuthMethod> auth;
    auth.push_back(ssh::BuildPasswordAuth(SshdServer::password));

    // Opens slot n's session with its SFTP side and sets its shell going.
    auto open = [&](int n) {
        auto id = ssh.Connect("127.0.0.1", sshd.port(), SshdServer::user, auth, 120, 40);
        if (!id.ok()) {
            errors.add("connect: " + id.error().message());
            return false;
        }
        if (auto session = ssh.GetSession(*id)) {
            auto client = sftp::SFTPClient::Open(session);
            if (client.ok()) files.RegisterClient(*id, std::move(client).value());
            else errors.add("sftp open: " + client.error().message());
        }
        {
            std::lock_guard lock(slots[n].mu);
            slots[n].id = *id;
            slots[n].tail.clear();
            slots[n].waitingFor.clear();
            slots[n].lastOutput = Clock::now();
            slots[n].silent = false;
        }
        {
            std::unique_lock lock(idsMu);
            slotOf[*id] = n;
        }
        if (auto st = ssh.Write(*id, busyLoop(n)); !st.ok()) errors.add("write: " + st.error().message());
        return true;
    };
    auto close = [&](int n) {
        std::string id;
        {
            std::lock_guard lock(slots[n].mu);
            id = std::move(slots[n].id);
            slots[n].id.clear();
        }
        if (id.empty()) return;
        {
            std::unique_lock lock(idsMu);
            slotOf.erase(id);
        }
        if (auto st = ssh.Disconnect(id); !st.ok()) errors.add("disconnect: " + st.error().message());
    };

    // The desktop, its animation and its view.
    rdp::FreeRDPOptions rdpOptions;
    rdpOptions.certificateCheck = [](const std::string&, int, const rdp::ServerCertificate&) { return ok(); };
    rdp::FreeRDPBackend* backend = nullptr;
    rdp::RDPService desktops(
        [&] {
            auto b = std::make_unique<rdp::FreeRDPBackend>(rdpOptions);
            backend = b.get();
            return b;
        },
        {},
        [&](const std::string&, const std::string& reason) {
            if (reason != "disconnected") errors.add("rdp session ended: " + reason);
        });
    rdp::RDPConfig rdpConfig;
    rdpConfig.Hostname = "127.0.0.1";
    rdpConfig.Port = rdpServer.port();
    rdpConfig.Security = "tls";

    const long sshdPid = std::atol(testing::readFile(sshd.dir() / "sshd.pid").c_str());
    if (sshdPid <= 1) errors.add("no pid in sshd's pid file: cannot look for its children");
    const Sample before = sample();
    const auto filesBefore = openFiles();
    std::fprintf(stderr, "opening %d SSH sessions and the desktop...\n", sessions);
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < 4; ++t)
            openers.emplace_back([&, t] {
                for (int n = t; n < sessions; n += 4) open(n);
            });
        for (auto& t : openers) t.join();
    }
    auto desktopID = desktops.Connect(rdpConfig, 1);
    if (!desktopID.ok()) errors.add("rdp connect: " + desktopID.error().message());
    pid_t animation = testing::spawnWithEnv({animator, rdpServer.display(), "small", "0", "30"}, {}, "/dev/null");

    std::atomic<bool> stop{false};
    std::mutex rotation; // held while a session is closed and opened again: samples see every session open
    std::thread view([&] {
        std::uint64_t seq = 0;
        while (!stop && desktopID.ok()) {
            auto u = desktops.GetFrameUpdate(*desktopID, seq, 1000);
            if (!u.ok()) {
                errors.add("rdp frame update: " + u.error().message());
                std::this_thread::sleep_for(1s);
                continue;
            }
            seq = u->seq;
            if (!u->rects.empty()) ++rdpUpdates;
        }
    });
    std::thread rotator([&] {
        int next = 0;
        while (!stop) {
            for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(rotateEvery / 40);
            if (stop) break;
            std::lock_guard lock(rotation);
            // A slot left closed by a failure comes back first.
            int n = next;
            for (int k = 0; k < sessions; ++k) {
                std::lock_guard slotLock(slots[k].mu);
                if (slots[k].id.empty()) {
                    n = k;
                    break;
                }
            }
            if (n == next) next = (next + 1) % sessions;
            {
                std::lock_guard slotLock(slots[n].mu);
                slots[n].busy = true;
            }
            close(n);
            if (open(n)) ++reconnects;
            std::lock_guard slotLock(slots[n].mu);
            slots[n].busy = false;
        }
    });
    std::thread driver([&] {
        static const int sizes[][2] = {{120, 40}, {100, 30}, {200, 50}, {80, 24}};
        long tick = 0, token = 0;
        while (!stop) {
            std::this_thread::sleep_for(kTick);
            ++tick;
            const auto now = Clock::now();
            // Quiet shells and lines typed but never answered.
            for (int k = 0; k < sessions; ++k) {
                std::string problem;
                {
                    std::lock_guard lock(slots[k].mu);
                    if (slots[k].id.empty() || slots[k].busy) continue;
                    if (!slots[k].silent && now - slots[k].lastOutput > kSilenceLimit) {
                        slots[k].silent = true;
                        problem = "session " + std::to_string(k) + " printed nothing for 20 s";
                    } else if (!slots[k].waitingFor.empty() && now - slots[k].typedAt > kSilenceLimit) {
                        problem = "session " + std::to_string(k) + " never answered a line typed 20 s ago";
                        slots[k].waitingFor.clear();
                    }
                }
                if (!problem.empty()) errors.add(problem);
            }
            auto pick = [&](long k, std::string* waitFor) {
                Slot& s = slots[k % sessions];
                std::lock_guard lock(s.mu);
                if (s.busy || s.id.empty()) return std::string();
                if (waitFor) {
                    if (!s.waitingFor.empty()) return std::string(); // the last one is still on its way
                    s.waitingFor = *waitFor;
                    s.typedAt = now;
                }
                return s.id;
            };
            // One line typed per tick; the shell answers it.
            std::string line = "typed-" + std::to_string(++token);
            std::string answer = "got: " + line + "\r\n";
            if (auto id = pick(tick, &answer); !id.empty()) {
                ++typed;
                if (auto st = ssh.Write(id, line + "\n"); !st.ok()) errors.add("write: " + st.error().message());
            }
            if (tick % 4 == 0)
                if (auto id = pick(tick / 4 + 5, nullptr); !id.empty()) {
                    const int* size = sizes[(tick / 4 / sessions) % 4];
                    ++resizes;
                    if (auto st = ssh.Resize(id, size[0], size[1]); !st.ok()) errors.add("resize: " + st.error().message());
                }
            if (tick % 10 == 0)
                if (auto id = pick(tick / 10 + 11, nullptr); !id.empty()) {
                    auto list = files.List(id, (tick / 10) % 2 ? home : "/etc");
                    if (list.ok()) ++listings;
                    // A session closed under the listing is the rotation's doing.
                    else if (ssh.GetSession(id)) errors.add("sftp list: " + list.error().message());
                }
        }
    });

    // The run proper, from the moment every session is open.
    const auto t0 = Clock::now();
    const auto total = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    const double firstAt = minutes >= 5 ? 1.0 : minutes * 0.2; // minutes
    const auto first = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(firstAt * 60));
    auto sampleAll = [&] {
        std::lock_guard lock(rotation);
        return sample();
    };
    Sample atFirst, atEnd;
    bool tookFirst = false;
    int minuteShown = 0;
    long polls = 0;
    while (Clock::now() - t0 < total) {
        std::this_thread::sleep_for(200ms);
        const auto elapsed = Clock::now() - t0;
        if (++polls % 25 == 0) (void)sessionProcesses(sshdPid, animation); // reaps what ended
        if (!tookFirst && elapsed >= first) {
            atFirst = sampleAll();
            tookFirst = true;
        }
        if (elapsed >= std::chrono::minutes(minuteShown + 1)) {
            ++minuteShown;
            Sample s = sampleAll();
            std::fprintf(stderr, "minute %d: PSS %.1f MiB, %ld fds, %ld threads; %ld reconnects, %.0f MB of output, %ld frame updates, %ld errors\n",
                minuteShown, s.pssMiB, s.fds, s.threads, reconnects.load(), sshBytes.load() / 1e6, rdpUpdates.load(), errors.count.load());
        }
    }
    atEnd = sampleAll();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

    stop = true;
    driver.join();
    rotator.join();
    view.join();
    testing::stopProcess(animation);
    const auto framesFromFreeRDP = backend ? backend->framesPublished() : 0; // the back end goes with the session
    if (desktopID.ok())
        if (auto st = desktops.Disconnect(*desktopID); !st.ok()) errors.add("rdp disconnect: " + st.error().message());
    for (int n = 0; n < sessions; ++n) close(n);
    std::this_thread::sleep_for(500ms);
    const Sample after = sample();
    // The database stays open for the program's life, in WAL mode from the
    // first host key on: not left behind by the sessions.
    long leftOpen = 0;
    for (const auto& f : openFiles())
        if (std::find(filesBefore.begin(), filesBefore.end(), f) == filesBefore.end() && f.find("/proc/") == std::string::npos &&
            f.find(work / "tarnel.db") == std::string::npos) {
            ++leftOpen;
            std::fprintf(stderr, "left open: %s\n", f.c_str());
        }

    // Every process behind a closed session has gone by now: the sshd that
    // served it and, adopted by this process, what it left running.
    long stray = 0;
    for (int i = 0; i < 100; ++i) {
        stray = sessionProcesses(sshdPid, animation);
        if (stray == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    if (stray) errors.add(std::to_string(stray) + " processes of closed sessions left 10 s after they closed");

    char from[32], to[32];
    std::snprintf(from, sizeof from, "%g", firstAt);
    std::snprintf(to, sizeof to, "%g", minutes);
    std::string run = std::string("soak ") + to + " min";
    if (sessions != 32 || rotateEvery != 2s) {
        char shape[96];
        std::snprintf(shape, sizeof shape, " (%d SSH, a reconnect every %g s)", sessions, rotateEvery.count() / 1000.0);
        run += shape;
    }
    const std::string span = std::string("minute ") + from + " to " + to;
    std::printf("RESULT\t%s: PSS growth %s\t%.1f\tMiB\tno growth beyond noise\t-\n", run.c_str(), span.c_str(), atEnd.pssMiB - atFirst.pssMiB);
    std::printf("RESULT\t%s: open fds growth %s\t%ld\tfds\t~0\t-\n", run.c_str(), span.c_str(), atEnd.fds - atFirst.fds);
    std::printf("RESULT\t%s: threads growth %s\t%ld\tthreads\t~0\t-\n", run.c_str(), span.c_str(), atEnd.threads - atFirst.threads);
    std::printf("RESULT\t%s: PSS at the end (%d SSH + 1 RDP open)\t%.1f\tMiB\t-\t-\n", run.c_str(), sessions, atEnd.pssMiB);
    std::printf("RESULT\t%s: SSH reconnects\t%ld\treconnects\t-\t-\n", run.c_str(), reconnects.load());
    std::printf("RESULT\t%s: RDP frame updates received\t%ld\tupdates\t-\t%.1f/s\n", run.c_str(), rdpUpdates.load(), rdpUpdates / secs);
    std::printf("RESULT\t%s: errors\t%ld\terrors\t0\t-\n", run.c_str(), errors.count.load());
    std::printf("RESULT\t%s: open fds left once all closed\t%ld\tfds\t0\t-\n", run.c_str(), leftOpen);
    std::printf("RESULT\t%s: threads left once all closed\t%ld\tthreads\t0\t-\n", run.c_str(), after.threads - before.threads);
    std::fprintf(stderr, "%.0f s: %.0f MB of SSH output, %ld lines typed, %ld resizes, %ld folder listings, %ld reconnects, "
                         "%ld frame updates (%llu frames from FreeRDP); fds %ld -> %ld -> %ld, threads %ld -> %ld -> %ld\n",
        secs, sshBytes.load() / 1e6, typed.load(), resizes.load(), listings.load(), reconnects.load(), rdpUpdates.load(),
        static_cast<unsigned long long>(framesFromFreeRDP), before.fds, atFirst.fds, after.fds,
        before.threads, atFirst.threads, after.threads);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
    // Seconds between two reconnects: one session is closed and opened again.
    const double rotate = argc > 2 ? std::atof(argv[2]) : 2.0;
    const int sessions = argc > 3 ? std::atoi(argv[3]) : 32;
    if (!(minutes > 0) || !(rotate >= 0) || sessions < 1) {
        std::fprintf(stderr, "usage: %s [minutes [seconds between reconnects [SSH sessions]]]\n", argv[0]);
        return 2;
    }
    const std::string self = argv[0];
    try {
        return run(minutes, std::chrono::milliseconds(static_cast<long>(rotate * 1000)), sessions, self.substr(0, self.rfind('/') + 1) + "rdp_animate");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

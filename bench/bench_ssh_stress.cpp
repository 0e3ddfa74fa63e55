// Concurrency soak: eight SSH sessions against a real sshd on loopback, each
// driven by its own thread through a random run of what a busy user does: a
// large paste (at times with the output paused, or into a shell that is still
// printing), a flood of output read while the terminal is resized and paused,
// Ctrl+C into a command that never stops, and a disconnect in the middle of a
// flood followed by a new connection. Every paste and flood is checked line
// by line (the remote end checks what it was sent; this end checks what it
// was shown), so a lost, doubled or reordered byte is counted.
// Prints RESULT lines (bench/run.sh): connections lost, bytes lost or out of
// place, and errors (failed calls, and actions whose end never came); all
// three should be 0.
//   bench_ssh_stress [minutes [sessions [seed]]]

#include "db/migrate.h"
#include "ssh/ssh_service.h"
#include "support/sshd_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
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

// An action whose end marker has not come by then has stalled.
constexpr auto kActionLimit = 180s;

struct Totals {
    std::atomic<long> lost{0}, faultyBytes{0}, errors{0};
    std::atomic<long> pastes{0}, floods{0}, interrupts{0}, reconnects{0}, resizes{0}, pauses{0};
    std::atomic<long long> pastedBytes{0}, shownBytes{0};
    std::mutex mu;
    int shown = 0;
    Clock::time_point start = Clock::now();
    void report(std::atomic<long>& counter, long amount, const std::string& what)
    {
        counter += amount;
        std::lock_guard lock(mu);
        if (shown++ < 12)
            std::fprintf(stderr, "at %.1f s: %s\n", std::chrono::duration<double>(Clock::now() - start).count(), what.c_str());
    }
};

// One terminal as its view sees it: the output since the action began.
struct Terminal {
    std::mutex mu;
    std::condition_variable changed;
    std::string id; // "" while not connected
    std::string output;
    bool ended = false;
};

// The numbered lines "<tag><n>" found in text, in order; a line cut short at
// the very end (by Ctrl+C) is left out.
std::vector<long> numberedLines(const std::string& text, char tag, bool dropLast)
{
    std::vector<long> out;
    std::size_t at = 0;
    while ((at = text.find(tag, at)) != std::string::npos) {
        bool lineStart = at == 0 || text[at - 1] == '\n';
        std::size_t end = at + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (lineStart && end > at + 1 && end < text.size() && (text[end] == '\r' || text[end] == '\n'))
            out.push_back(std::atol(text.c_str() + at + 1));
        at = end;
    }
    if (dropLast && !out.empty()) out.pop_back();
    return out;
}

// Bytes of lines 1..count not found in their place.
long misplacedBytes(const std::vector<long>& lines, long count)
{
    long bad = 0;
    for (long n = 1; n <= count; ++n) {
        auto i = static_cast<std::size_t>(n - 1);
        if (i >= lines.size() || lines[i] != n) bad += static_cast<long>(std::to_string(n).size()) + 3; // tag, CR, LF
    }
    if (static_cast<long>(lines.size()) > count) bad += static_cast<long>(lines.size()) - count; // extra lines
    return bad;
}

class Driver {
public:
    Driver(int index, unsigned seed, ssh::SSHService& ssh, int port, Totals& totals, Terminal& term,
        std::shared_mutex& idsMu, std::unordered_map<std::string, Terminal*>& terminals)
        : index_(index), rng_(seed), ssh_(ssh), port_(port), totals_(totals), term_(term), idsMu_(idsMu),
          terminals_(terminals)
    {
    }

    void run(Clock::time_point until)
    {
        if (!connect()) return;
        while (Clock::now() < until) {
            switch (pick(0, 9)) {
            case 0:
            case 1:
            case 2: paste(); break;
            case 3:
            case 4: pasteIntoFlood(); break;
            case 5:
            case 6: flood(); break;
            case 7:
            case 8: interrupt(); break;
            case 9: reconnect(); break;
            }
            if (term_.ended || currentID().empty()) {
                // Already counted as lost; go on with a new connection.
                disconnect();
                if (!connect()) return;
            }
        }
        disconnect();
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string currentID()
    {
        std::lock_guard lock(term_.mu);
        return term_.id;
    }

    void error(const std::string& what) { totals_.report(totals_.errors, 1, "session " + std::to_string(index_) + ": " + what); }

    bool connect()
    {
        std::vector<ssh::AuthMethod> auth;
        auth.push_back(ssh::BuildPasswordAuth(SshdServer::password));
        auto id = ssh_.Connect("127.0.0.1", port_, SshdServer::user, auth, 80 + pick(0, 80), 24 + pick(0, 30));
        if (!id.ok()) {
            error("connect: " + id.error().message());
            return false;
        }
        {
            std::lock_guard lock(term_.mu);
            term_.id = *id;
            term_.output.clear();
            term_.ended = false;
        }
        {
            std::unique_lock lock(idsMu_);
            terminals_[*id] = &term_;
        }
        // No echo: what the terminal shows is what the commands print.
        return command("stty -echo; echo READY-$((40+2))", "READY-42");
    }

    void disconnect()
    {
        std::string id;
        {
            std::lock_guard lock(term_.mu);
            id = std::move(term_.id);
            term_.id.clear();
        }
        if (id.empty()) return;
        {
            std::unique_lock lock(idsMu_);
            terminals_.erase(id);
        }
        if (auto st = ssh_.Disconnect(id); !st.ok()) error("disconnect: " + st.error().message());
    }

    void write(const std::string& text)
    {
        if (auto st = ssh_.Write(currentID(), text); !st.ok()) error("write: " + st.error().message());
    }

    // Waits for marker in the output; what came before it is returned.
    std::optional<std::string> waitFor(const std::string& marker)
    {
        std::unique_lock lock(term_.mu);
        bool seen = term_.changed.wait_for(lock, kActionLimit,
            [&] { return term_.ended || term_.output.find(marker) != std::string::npos; });
        if (!seen || term_.ended) {
            if (!term_.ended) error("no \"" + marker + "\" within " + std::to_string(kActionLimit.count()) + " s");
            return std::nullopt;
        }
        std::string before = term_.output.substr(0, term_.output.find(marker));
        term_.output.erase(0, term_.output.find(marker) + marker.size());
        return before;
    }

    bool command(const std::string& line, const std::string& marker)
    {
        write(line + "\n");
        return waitFor(marker).has_value();
    }

    // A marker the typed command does not contain: the shell works it out.
    std::string marker(const char* what, int& n, std::string& typed)
    {
        n = ++actions_;
        typed = std::string(what) + "-" + std::to_string(index_) + "-$((" + std::to_string(n) + "+0))";
        return std::string(what) + "-" + std::to_string(index_) + "-" + std::to_string(n);
    }

    // Meanwhile, resizes and pauses of the output, as a user dragging the
    // window and a view falling behind would.
    std::thread meddle(std::atomic<bool>& stop, bool pauses)
    {
        std::string id = currentID();
        unsigned seed = static_cast<unsigned>(rng_());
        return std::thread([this, &stop, pauses, id, seed] {
            std::mt19937 rng(seed);
            while (!stop) {
                if (pauses && rng() % 3 == 0) {
                    (void)ssh_.PauseOutput(id);
                    ++totals_.pauses;
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
                    (void)ssh_.ResumeOutput(id);
                } else {
                    if (auto st = ssh_.Resize(id, 60 + static_cast<int>(rng() % 140), 20 + static_cast<int>(rng() % 50)); !st.ok())
                        if (!stop) error("resize: " + st.error().message());
                    ++totals_.resizes;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
            }
        });
    }

    // Lines "P<n>" typed into a remote that counts them and the bytes of
    // those out of place.
    void pasteLines(long count, bool pausedOutput)
    {
        int n;
        std::string typed;
        std::string done = marker("PASTED", n, typed);
        std::string text;
        for (long i = 1; i <= count; ++i) text += "P" + std::to_string(i) + "\n";
        write("head -c " + std::to_string(text.size()) +
              " | awk '{ got += length($0) + 1 } $0 != (\"P\" NR) { bad += length($0) + 1 } "
              "END { print \"GOT\", got, \"BAD\", bad + 0 }'; echo " + typed + "\n");
        if (pausedOutput) (void)ssh_.PauseOutput(currentID());
        std::atomic<bool> stop{false};
        std::thread others = meddle(stop, !pausedOutput);
        write(text);
        stop = true;
        others.join();
        if (pausedOutput) (void)ssh_.ResumeOutput(currentID());
        ++totals_.pastes;
        totals_.pastedBytes += static_cast<long long>(text.size());
        auto out = waitFor(done);
        if (!out) return;
        auto got = out->rfind("GOT ");
        long gotBytes = -1, bad = -1;
        if (got == std::string::npos || std::sscanf(out->c_str() + got, "GOT %ld BAD %ld", &gotBytes, &bad) != 2) {
            error("no count after a paste: " + out->substr(0, 200));
            return;
        }
        long faulty = bad + std::labs(static_cast<long>(text.size()) - gotBytes);
        if (faulty) totals_.report(totals_.faultyBytes, faulty, "session " + std::to_string(index_) + ": a paste of " +
                                       std::to_string(text.size()) + " bytes arrived with " + std::to_string(faulty) + " out of place");
    }

    void paste() { pasteLines(20'000 + pick(0, 400'000), pick(0, 1) == 1); }

    // A paste typed while the shell still prints: the output of a loop in
    // the background goes on through the whole paste.
    void pasteIntoFlood()
    {
        int n;
        std::string typed;
        std::string done = marker("BGOFF", n, typed);
        write("(for i in $(seq 1 200); do seq 1 2000 >/dev/tty; done) & \n");
        pasteLines(20'000 + pick(0, 200'000), pick(0, 3) == 0);
        command("wait; echo " + typed, done);
    }

    // Lines "F1".."Fcount" printed and checked here, with resizes and
    // pauses meanwhile.
    void flood()
    {
        int n;
        std::string typed;
        std::string done = marker("FLOODED", n, typed);
        long count = 50'000 + pick(0, 500'000);
        std::atomic<bool> stop{false};
        std::thread others = meddle(stop, true);
        write("echo; seq -f 'F%.0f' 1 " + std::to_string(count) + "; echo " + typed + "\n");
        auto out = waitFor(done);
        stop = true;
        others.join();
        ++totals_.floods;
        if (!out) return;
        totals_.shownBytes += static_cast<long long>(out->size());
        long faulty = misplacedBytes(numberedLines(*out, 'F', false), count);
        if (faulty) totals_.report(totals_.faultyBytes, faulty, "session " + std::to_string(index_) + ": a flood of " +
                                       std::to_string(count) + " lines was shown with " + std::to_string(faulty) + " bytes out of place");
    }

    // Ctrl+C into a command that would print for ever, once some of it has
    // been shown; what was shown up to there must be whole and in order.
    void interrupt()
    {
        int n;
        std::string typed;
        std::string done = marker("STOPPED", n, typed);
        write("echo; seq -f 'C%.0f' 1 1000000000\n");
        {
            std::unique_lock lock(term_.mu);
            std::size_t wanted = static_cast<std::size_t>(20'000 + pick(0, 2'000'000));
            if (!term_.changed.wait_for(lock, kActionLimit, [&] { return term_.ended || term_.output.size() >= wanted; })) {
                error("an endless command printed nothing");
                return;
            }
        }
        write("\x03");
        write("echo " + typed + "\n");
        auto out = waitFor(done);
        ++totals_.interrupts;
        if (!out) return;
        totals_.shownBytes += static_cast<long long>(out->size());
        auto lines = numberedLines(*out, 'C', true);
        long faulty = misplacedBytes(lines, static_cast<long>(lines.size()));
        if (faulty) totals_.report(totals_.faultyBytes, faulty, "session " + std::to_string(index_) + ": output before Ctrl+C had " +
                                       std::to_string(faulty) + " bytes out of place");
    }

    // Closed in the middle of a flood, and opened again.
    void reconnect()
    {
        write("seq 1 100000000\n");
        {
            std::unique_lock lock(term_.mu);
            std::size_t wanted = static_cast<std::size_t>(pick(0, 500'000));
            term_.changed.wait_for(lock, kActionLimit, [&] { return term_.ended || term_.output.size() >= wanted; });
        }
        disconnect();
        ++totals_.reconnects;
        connect();
    }

    int index_;
    std::mt19937 rng_;
    ssh::SSHService& ssh_;
    int port_;
    Totals& totals_;
    Terminal& term_;
    std::shared_mutex& idsMu_;
    std::unordered_map<std::string, Terminal*>& terminals_;
    int actions_ = 0;
};

int run(double minutes, int sessions, unsigned seed)
{
    if (!SshdServer::available()) throw std::runtime_error("needs root and /usr/sbin/sshd");
    SshdServer sshd;
    testing::TempDir work;
    auto db = db::Database::Open(work / "tarnel.db");
    if (!db.ok() || !db::Migrate(**db).ok()) throw std::runtime_error("cannot open the database");

    Totals totals;
    std::vector<Terminal> terms(static_cast<std::size_t>(sessions));
    std::shared_mutex idsMu;
    std::unordered_map<std::string, Terminal*> terminals;
    ssh::SSHService* self = nullptr;
    auto find = [&](const std::string& id) -> Terminal* {
        std::shared_lock lock(idsMu);
        auto it = terminals.find(id);
        return it == terminals.end() ? nullptr : it->second;
    };
    auto onOutput = [&](const std::string& id, std::string_view bytes) {
        (void)self->AckOutput(id, static_cast<std::int64_t>(bytes.size())); // the view keeps up
        if (Terminal* t = find(id)) {
            std::lock_guard lock(t->mu);
            t->output.append(bytes);
            t->changed.notify_all();
        }
    };
    auto onClosed = [&](const std::string& id, const std::string& reason) {
        if (reason == "disconnected") return;
        totals.report(totals.lost, 1, "a connection was lost: " + reason);
        if (Terminal* t = find(id)) {
            std::lock_guard lock(t->mu);
            t->ended = true;
            t->changed.notify_all();
        }
    };
    ssh::SSHService ssh(std::make_shared<ssh::HostKeyStore>(*db), onOutput, {}, onClosed);
    self = &ssh;

    std::fprintf(stderr, "%d sessions for %.1f min, seed %u\n", sessions, minutes, seed);
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i)
        threads.emplace_back([&, i] {
            Driver(i, seed + static_cast<unsigned>(i), ssh, sshd.port(), totals, terms[static_cast<std::size_t>(i)], idsMu, terminals)
                .run(until);
        });
    for (auto& t : threads) t.join();

    std::fprintf(stderr, "%ld pastes (%.1f MB), %ld floods and %ld Ctrl+C (%.1f MB shown), %ld reconnects, %ld resizes, %ld pauses\n",
        totals.pastes.load(), static_cast<double>(totals.pastedBytes) / 1e6, totals.floods.load(), totals.interrupts.load(),
        static_cast<double>(totals.shownBytes) / 1e6, totals.reconnects.load(), totals.resizes.load(), totals.pauses.load());
    auto result = [](const char* name, long value) { std::printf("RESULT\t%s\t%ld\tcount\t0\t-\n", name, value); };
    result("SSH concurrency soak: connections lost", totals.lost);
    result("SSH concurrency soak: bytes lost or out of place", totals.faultyBytes);
    result("SSH concurrency soak: errors", totals.errors);
    std::fflush(stdout);
    return totals.lost || totals.faultyBytes || totals.errors ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    double minutes = argc > 1 ? std::atof(argv[1]) : 1.0;
    int sessions = argc > 2 ? std::atoi(argv[2]) : 8;
    unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : std::random_device{}();
    try {
        return run(minutes, sessions, seed);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ssh_stress: %s\n", e.what());
        return 2;
    }
}

// SFTP download of a 200 MB file (60 MB in quick mode) through the service
// (over a shell session's connection, reads pipelined) against OpenSSH's sftp
// client fetching the same file from the same loopback sshd in the same run.
// Prints
//   RESULT<TAB>SFTP download <size> MB<TAB>MB/s<TAB>...<TAB>peer MB/s
// Then a file of TARNEL_BENCH_TRANSFER_MB megabytes (1000 unless set; 20 in
// quick mode) down and up through the transfer queue (to and from disk,
// each on its own SFTP channel), against sftp's get and put of the same file;
// a folder of small files (10,000 of 1-4 KiB; 500 in quick mode) up and down
// through the queue against sftp -r; and keystroke echo in the shell of the
// same connection while the queue downloads the large file over and over.
// Each figure is the median of several runs. Never passes or fails on time.

#include "db/migrate.h"
#include "sftp/sftp_service.h"
#include "sftp/transfer_service.h"
#include "ssh/ssh_service.h"
#include "support/sshd_server.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

using namespace tarnel;
using testing::SshdServer;

namespace {

// CI sets TARNEL_BENCH_QUICK=1: fewer runs, the same figures.
const int kRuns = std::getenv("TARNEL_BENCH_QUICK") ? 3 : 5;
const std::uint64_t kFileMB = std::getenv("TARNEL_BENCH_QUICK") ? 60 : 200;
const std::uint64_t kFileSize = kFileMB * 1000 * 1000;

std::uint64_t transferMegabytes()
{
    if (const char* mb = std::getenv("TARNEL_BENCH_TRANSFER_MB")) return std::max(1, std::atoi(mb));
    return std::getenv("TARNEL_BENCH_QUICK") ? 20 : 1000;
}

const int kTreeFiles = std::getenv("TARNEL_BENCH_QUICK") ? 500 : 10000;
const int kKeystrokes = std::getenv("TARNEL_BENCH_QUICK") ? 200 : 1000;

// Thrown rather than exiting, so that the server fixture stops its sshd.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

double seconds(const std::function<void()>& fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The shell's output as it arrives: a byte count that keystrokes wait on.
struct Echoes {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t bytes = 0;
    void add(std::size_t n)
    {
        std::lock_guard lock(mu);
        bytes += n;
        cv.notify_all();
    }
};

// A folder of `count` files of 1-4 KiB of random bytes; their total size.
std::uint64_t makeTree(const std::string& dir, int count)
{
    std::filesystem::create_directories(dir);
    std::mt19937_64 random(42);
    std::uint64_t total = 0;
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        bytes.resize(1024 + random() % 3073);
        for (auto& c : bytes) c = static_cast<char>(random());
        std::ofstream(dir + "/file-" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
        total += bytes.size();
    }
    return total;
}

// Files and bytes under a folder, to check a copy of one.
std::pair<int, std::uint64_t> treeSize(const std::string& dir)
{
    int files = 0;
    std::uint64_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) ++files, bytes += e.file_size();
    return {files, bytes};
}

} // namespace

int run()
{
    if (!SshdServer::available()) fail("needs root and /usr/sbin/sshd");
    SshdServer server;
    testing::TempDir work, files;
    const passwd* pw = ::getpwnam(SshdServer::user);
    if (!pw || ::chown(files.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) fail("cannot prepare the test user's folder");

    const std::string path = files / "download.bin";
    if (testing::run("dd if=/dev/urandom of=" + path + " bs=1000000 count=" + std::to_string(kFileMB) + " status=none && chown " +
                     SshdServer::user + " " + path) != 0)
        fail("cannot create the file");

    // OpenSSH's client logs in with a key of its own.
    const std::string key = work / "id_ed25519";
    if (testing::run("ssh-keygen -q -t ed25519 -N '' -f " + key) != 0) fail("ssh-keygen failed");
    server.authorize(testing::readFile(key + ".pub"));
    auto sftpCommand = [&](const std::string& name, const std::string& batch) {
        std::ofstream(work / name) << batch;
        return "sftp -q -b " + (work / name) + " -i " + key +
               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -P " +
               std::to_string(server.port()) + " " + SshdServer::user + "@127.0.0.1 >" + (work / "sftp.log") + " 2>&1";
    };

    auto db = db::Database::Open(work / "tarnel.db");
    if (!db.ok() || !db::Migrate(**db).ok()) fail("cannot open the database");
    // The shell's output is counted and acknowledged at once, like a page
    // that keeps up.
    Echoes echoes;
    ssh::SSHService* self = nullptr;
    ssh::SSHService ssh(std::make_shared<ssh::HostKeyStore>(*db), [&](const std::string& sid, std::string_view bytes) {
        echoes.add(bytes.size());
        (void)self->AckOutput(sid, static_cast<std::int64_t>(bytes.size()));
    }, nullptr);
    self = &ssh;
    std::vector<ssh::AuthMethod> auth;
    auth.push_back(ssh::BuildPasswordAuth(SshdServer::password));
    auto id = ssh.Connect("127.0.0.1", server.port(), SshdServer::user, auth, 80, 24);
    if (!id.ok()) fail("connect: " + id.error().message());
    auto client = sftp::SFTPClient::Open(ssh.GetSession(*id));
    if (!client.ok()) fail(client.error().message());
    sftp::SFTPService service;
    service.RegisterClient(*id, *client);

    auto ours = [&] {
        std::uint64_t got = 0;
        Status st = service.Download(*id, path, [&](std::string_view bytes) {
            got += bytes.size();
            return ok();
        });
        if (!st.ok()) fail(st.error().message());
        if (got != kFileSize) fail("short download: " + std::to_string(got));
    };
    // The peer's time for the transfer alone: a whole run minus a run that
    // only logs in.
    const std::string getCommand = sftpCommand("get.batch", "get " + path + " /dev/null\n");
    const std::string loginCommand = sftpCommand("login.batch", "pwd\n");
    auto peerLogin = [&] {
        if (testing::run(loginCommand) != 0) fail("sftp login failed: " + testing::readFile(work / "sftp.log"));
    };
    auto peerGet = [&] {
        if (testing::run(getCommand) != 0) fail("sftp get failed: " + testing::readFile(work / "sftp.log"));
    };

    ours(), peerGet(), peerLogin(); // warm-up (page cache, host key, first login)
    std::vector<double> ourTimes, peerTimes, loginTimes;
    for (int i = 0; i < kRuns; ++i) {
        ourTimes.push_back(seconds(ours));
        peerTimes.push_back(seconds(peerGet));
        loginTimes.push_back(seconds(peerLogin));
    }
    double mb = static_cast<double>(kFileSize) / 1e6;
    double ourRate = mb / median(ourTimes);
    double peerRate = mb / std::max(1e-6, median(peerTimes) - median(loginTimes));
    std::printf("RESULT\tSFTP download %llu MB\t%.1f\tMB/s\t>= 0.8x OpenSSH sftp\t%.1f\n", static_cast<unsigned long long>(kFileMB),
        ourRate, peerRate);

    // The queue: disk to disk, as the page uses it.
    const std::uint64_t queueMB = transferMegabytes();
    const std::string source = work / "queue-source.bin";
    if (testing::run("dd if=/dev/urandom of=" + source + " bs=1000000 count=" + std::to_string(queueMB) + " status=none && chown " +
                     SshdServer::user + " " + source + " && cp " + source + " " + (files / "queue.bin") + " && chown " +
                     SshdServer::user + " " + (files / "queue.bin")) != 0)
        fail("cannot create the queue's file");
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> states;
    sftp::TransferService::Hooks hooks;
    hooks.session = [&](const std::string& sessionID) { return ssh.GetSession(sessionID); };
    hooks.emit = [&](std::string, std::string value) {
        auto t = nlohmann::json::parse(value);
        std::lock_guard lock(mu);
        states[t["id"]] = t["state"];
        cv.notify_all();
    };
    sftp::TransferService transfers(std::move(hooks));
    auto wait = [&](const Result<std::string>& started) {
        if (!started.ok()) fail(started.error().message());
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return states[*started] == "done" || states[*started] == "failed" || states[*started] == "cancelled"; });
        if (states[*started] != "done") fail("the queue's transfer ended " + states[*started]);
    };
    const std::string downTarget = work / "queue-down.bin", upTarget = files / "queue-up.bin";
    auto queueDown = [&] {
        ::unlink(downTarget.c_str());
        wait(transfers.StartDownload(*id, files / "queue.bin", downTarget));
    };
    auto queueUp = [&] {
        ::unlink(upTarget.c_str());
        wait(transfers.StartUpload(*id, source, upTarget));
    };
    const std::string peerGetFile = sftpCommand("qget.batch", "get " + (files / "queue.bin") + " " + (work / "peer-down.bin") + "\n");
    const std::string peerPutFile = sftpCommand("qput.batch", "put " + source + " " + (files / "peer-up.bin") + "\n");
    auto peer = [&](const std::string& command) {
        return [&, command] {
            if (testing::run(command) != 0) fail("sftp failed: " + testing::readFile(work / "sftp.log"));
        };
    };
    struct Row {
        const char* what;
        double goal; // ours over the peer's rate
        std::function<void()> ours, theirs;
    };
    const Row rows[] = {{"download", 1.0, queueDown, peer(peerGetFile)}, {"upload", 0.8, queueUp, peer(peerPutFile)}};
    for (const auto& row : rows) {
        row.ours(), row.theirs(); // warm-up
        for (const std::string& copy : {downTarget, upTarget}) {
            std::error_code ec;
            if (std::filesystem::exists(copy) && std::filesystem::file_size(copy, ec) != queueMB * 1000000)
                fail(copy + " is not the size of the file it copies");
        }
        std::vector<double> a, b;
        for (int i = 0; i < kRuns; ++i) {
            a.push_back(seconds(row.ours));
            b.push_back(seconds(row.theirs));
        }
        double qmb = static_cast<double>(queueMB);
        double ourRate = qmb / median(a), peerRate = qmb / std::max(1e-6, median(b) - median(loginTimes));
        std::printf("RESULT\tSFTP queue %s %llu MB\t%.1f\tMB/s\t>= %.1fx OpenSSH: %.2fx\t%.1f MB/s\n", row.what,
            static_cast<unsigned long long>(queueMB), ourRate, row.goal, ourRate / peerRate, peerRate);
    }

    // A folder of small files, up and down: one request after another per
    // file for both, so this is about round trips rather than bandwidth.
    const std::string tree = work / "tree";
    const std::uint64_t treeBytes = makeTree(tree, kTreeFiles);
    const std::string remoteTree = files / "tree";
    if (testing::run("cp -r " + tree + " " + remoteTree + " && chown -R " + SshdServer::user + " " + remoteTree) != 0)
        fail("cannot copy the folder to the server's side");
    const std::string treeUp = files / "tree-up", treeDown = work / "tree-down";
    const std::string peerTreeUp = files / "peer-tree-up", peerTreeDown = work / "peer-tree-down";
    auto expectTree = [&](const std::string& dir) {
        auto [n, bytes] = treeSize(dir);
        if (n != kTreeFiles || bytes != treeBytes)
            fail(dir + " has " + std::to_string(n) + " files of " + std::to_string(bytes) + " bytes");
    };
    auto remove = [&](const std::string& dir) { std::filesystem::remove_all(dir); };
    const std::string peerTreePut = sftpCommand("tput.batch", "put -r " + tree + " " + peerTreeUp + "\n");
    const std::string peerTreeGet = sftpCommand("tget.batch", "get -r " + remoteTree + " " + peerTreeDown + "\n");
    struct TreeRow {
        const char* what;
        std::string ours, theirs; // where each copy lands
        std::function<void()> runOurs, runTheirs;
    };
    const TreeRow treeRows[] = {
        {"upload", treeUp, peerTreeUp, [&] { wait(transfers.StartUpload(*id, tree, treeUp)); }, peer(peerTreePut)},
        {"download", treeDown, peerTreeDown, [&] { wait(transfers.StartDownload(*id, remoteTree, treeDown)); }, peer(peerTreeGet)},
    };
    const int treeRuns = std::min(kRuns, 3);
    for (const auto& row : treeRows) {
        std::vector<double> a, b;
        for (int i = 0; i <= treeRuns; ++i) { // the first is a warm-up
            remove(row.ours), remove(row.theirs);
            double ours = seconds(row.runOurs), theirs = seconds(row.runTheirs);
            if (i == 0) {
                expectTree(row.ours), expectTree(row.theirs);
                continue;
            }
            a.push_back(ours), b.push_back(theirs);
        }
        remove(row.ours), remove(row.theirs);
        double ourRate = kTreeFiles / median(a), peerRate = kTreeFiles / std::max(1e-6, median(b) - median(loginTimes));
        std::printf("RESULT\tSFTP queue %s folder of %d files (1-4 KiB)\t%.0f\tfiles/s\t>= 1.0x sftp -r: %.2fx\t%.0f files/s\n",
            row.what, kTreeFiles, ourRate, ourRate / peerRate, peerRate);
    }

    // Keystroke echo in the shell of the same connection while the queue
    // downloads the large file, again and again until the typing is done.
    (void)ssh.Write(*id, "clear\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> typing{true};
    std::atomic<int> downloads{0};
    std::string downloadError;
    std::thread downloader([&] {
        try {
            while (typing) queueDown(), ++downloads;
        } catch (const std::exception& e) {
            downloadError = e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // under way
    std::vector<double> echo;
    int lost = 0;
    for (int i = 0; i < kKeystrokes; ++i) {
        if (i % 100 == 99) {
            (void)ssh.Write(*id, "\x15"); // Ctrl+U keeps the line short
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::size_t before;
        {
            std::lock_guard lock(echoes.mu);
            before = echoes.bytes;
        }
        auto t0 = std::chrono::steady_clock::now();
        (void)ssh.Write(*id, "a");
        std::unique_lock lock(echoes.mu);
        if (!echoes.cv.wait_for(lock, std::chrono::seconds(2), [&] { return echoes.bytes > before; })) ++lost;
        echo.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    typing = false;
    downloader.join();
    (void)ssh.Write(*id, "\x15");
    if (!downloadError.empty()) fail("the download under the typing: " + downloadError);
    if (lost) fail(std::to_string(lost) + " keystrokes had no echo within 2 s");
    std::sort(echo.begin(), echo.end());
    std::fprintf(stderr, "%d downloads of %llu MB ran during %d keystrokes\n", downloads.load(),
        static_cast<unsigned long long>(queueMB), kKeystrokes);
    std::printf("RESULT\tkeystroke echo p50, queue download alongside\t%.3f\tms\t-\t-\n", echo[echo.size() / 2]);
    std::printf("RESULT\tkeystroke echo p99, queue download alongside\t%.3f\tms\t< 5 ms\t-\n",
        echo[echo.size() * 99 / 100]);
    ssh.Disconnect(*id).ok();
    return 0;
}

int main()
{
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

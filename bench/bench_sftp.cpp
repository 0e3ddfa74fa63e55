// SFTP download of a 200 MB file through the service (over a shell session's
// connection, reads pipelined) against OpenSSH's sftp client fetching the same
// file from the same loopback sshd in the same run. Prints
//   RESULT<TAB>SFTP download 200 MB<TAB>MB/s<TAB>...<TAB>peer MB/s
// Then a file of TARNEL_BENCH_TRANSFER_MB megabytes (200 unless set; 20 in
// quick mode) down and up through the transfer queue (to and from disk,
// each on its own SFTP channel), against sftp's get and put of the same file.
// Each figure is the median of several runs. Never passes or fails on time.

#include "db/migrate.h"
#include "sftp/sftp_service.h"
#include "sftp/transfer_service.h"
#include "ssh/ssh_service.h"
#include "support/sshd_server.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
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
constexpr std::uint64_t kFileSize = 200ull * 1000 * 1000;

std::uint64_t transferMegabytes()
{
    if (const char* mb = std::getenv("TARNEL_BENCH_TRANSFER_MB")) return std::max(1, std::atoi(mb));
    return std::getenv("TARNEL_BENCH_QUICK") ? 20 : 200;
}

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

} // namespace

int run()
{
    if (!SshdServer::available()) fail("needs root and /usr/sbin/sshd");
    SshdServer server;
    testing::TempDir work, files;
    const passwd* pw = ::getpwnam(SshdServer::user);
    if (!pw || ::chown(files.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) fail("cannot prepare the test user's folder");

    const std::string path = files / "200mb.bin";
    if (testing::run("dd if=/dev/urandom of=" + path + " bs=1000000 count=200 status=none && chown " +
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
    ssh::SSHService ssh(std::make_shared<ssh::HostKeyStore>(*db), [](const std::string&, std::string_view) {}, nullptr);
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
    std::printf("RESULT\tSFTP download 200 MB\t%.1f\tMB/s\t>= 0.8x OpenSSH sftp\t%.1f\n", ourRate, peerRate);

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
        std::function<void()> ours, theirs;
    };
    const Row rows[] = {{"download", queueDown, peer(peerGetFile)}, {"upload", queueUp, peer(peerPutFile)}};
    for (const auto& row : rows) {
        row.ours(), row.theirs(); // warm-up
        std::vector<double> a, b;
        for (int i = 0; i < kRuns; ++i) {
            a.push_back(seconds(row.ours));
            b.push_back(seconds(row.theirs));
        }
        double qmb = static_cast<double>(queueMB);
        std::printf("RESULT\tSFTP queue %s %llu MB\t%.1f\tMB/s\t(figure only)\t%.1f\n", row.what,
            static_cast<unsigned long long>(queueMB), qmb / median(a),
            qmb / std::max(1e-6, median(b) - median(loginTimes)));
    }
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

// The transfer queue against OpenSSH's server on loopback. Both ends are
// folders of this machine: "remote" belongs to the test user the server
// logs in as, "local" to the test itself, so each side is checked directly.

#include "sftp/transfer_service.h"

#include "db/migrate.h"
#include "sftp/sftp_service.h"
#include "ssh/ssh_service.h"
#include "support/eventually.h"
#include "support/sshd_server.h"
#include "support/tcp_relay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace tarnel::sftp {
// Named: a unity build puts this file beside the other SFTP tests.
namespace transfer_tests {

using testing::SshdServer;
using json = nlohmann::json;

// Deterministic: the same n and seed give the same bytes, so a failure repeats. The cast keeps the
// low 8 bits of each generated number.
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Binary mode, so no byte is translated. A file that cannot be opened reads as an empty string, so
// a missing target shows up as a content mismatch and not as an error here.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the entry itself, so a link whose target is missing still counts as existing.
bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string linkTarget(const std::string& path)
{
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // readlink writes no terminating zero, so the string is built from the returned length. The
    // failure text makes an EXPECT_EQ on a non-link readable.
    return n < 0 ? std::string("(not a link)") : std::string(buf, static_cast<std::size_t>(n));
}

// Describes a link itself, not what it points to. On failure the test is marked failed but goes on
// with a zeroed struct, so later checks on mode or time fail too.
struct stat statOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Every "sftp:transfer" event, the last one per transfer, and a hook the
// test runs on the transfer's own thread as each arrives.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, json> latest;
    std::vector<json> all;
    std::function<void(const json&)> onEvent;

    void add(const std::string& name, const std::string& value)
    {
        ASSERT_EQ(name, "sftp:transfer");
        json t = json::parse(value);
        // The hook is copied under the lock and run after it is released. It may therefore call
        // back into the service, as the cancel test does, or touch these events without locking mu
        // twice.
        std::function<void(const json&)> hook;
        {
            std::lock_guard lock(mu);
            latest[t["id"]] = t;
            all.push_back(t);
            hook = onEvent;
        }
        cv.notify_all();
        if (hook) hook(t);
    }
    // The predicate runs with mu held, so it may read latest directly but must not lock mu itself.
    // After 60 seconds without success the result is false.
    bool waitFor(const std::function<bool()>& ready)
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), ready);
    }
    // Looks at the last event of the transfer, not at its history: a state that was already left
    // again is missed, while one reached before the call returns at once. On a timeout it returns
    // whatever is latest, or null for an id that sent no event, and the caller's own check on the
    // state then fails.
    json waitState(const std::string& id, const std::set<std::string>& states)
    {
        waitFor([&] { return latest.count(id) && states.count(latest[id]["state"].get<std::string>()); });
        std::lock_guard lock(mu);
        return latest[id];
    }
};

// Wires a TransferService to a real SSH session on a fresh server, with new folders and a new
// database for each test. The service reaches the outside through its hooks alone: sessions come
// from ssh, events go to events, and the limit on parallel transfers is read from a member the
// tests can change.
class TransferServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here also skips the test body, but TearDown still runs, with transfers still
        // null.
        if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        server = std::make_unique<SshdServer>();
        db = db::Database::Open(dbDir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        ssh = std::make_unique<ssh::SSHService>(
            std::make_shared<ssh::HostKeyStore>(db),
            [this](const std::string&, std::string_view block) {
                // A lock of its own, since the output is delivered by the SSH side while the test
                // thread searches it in shellSaid.
                std::lock_guard lock(shellMu);
                shellOutput.append(block);
            },
            [](const std::string&, const std::string&) {});
        const passwd* pw = ::getpwnam(SshdServer::user);
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid, gid = pw->pw_gid;
        // The server acts as the test user, so that user must own the folder to create files in
        // it. The local folder stays with the user running the test.
        ASSERT_EQ(::chown(remoteDir.path().c_str(), uid, gid), 0);
        remote = remoteDir.path();
        local = localDir.path();
        id = connect(server->port());

        TransferService::Hooks hooks;
        hooks.session = [this](const std::string& sessionID) { return ssh->GetSession(sessionID); };
        hooks.emit = [this](std::string name, std::string value) { events.add(name, value); };
        // Asked through a call and not copied once, so a test can change the limit after the
        // service was built, as the one with parallel = 2 does.
        hooks.parallel = [this] { return parallel.load(); };
        // Short, so a cut connection is noticed quickly. The error text expected after a cut names
        // these 2 seconds; change both together.
        hooks.stallLimit = std::chrono::seconds(2);
        transfers = std::make_unique<TransferService>(std::move(hooks));
    }
    // The service goes first: its hooks capture this and use ssh, events and parallel, all of
    // which are still alive at this point.
    void TearDown() override { transfers.reset(); }

    // The port is a parameter so that a session can run through a TcpRelay instead of straight to
    // the server. A failed login is recorded and gives an empty id.
    std::string connect(int port)
    {
        std::vector<ssh::AuthMethod> auth;
        auth.push_back(ssh::BuildPasswordAuth(SshdServer::password));
        auto sessionID = ssh->Connect("127.0.0.1", port, SshdServer::user, auth, 80, 24);
        EXPECT_TRUE(sessionID.ok()) << sessionID.error().message();
        return sessionID.value_or("");
    }

    // A file or folder the server may change: the test user's.
    void own(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0); }
    // The order matters: writing sets the modification time to now, so the wanted time is put on
    // last. The explicit chmod makes the mode exact whatever the umask is. The temporary stream is
    // closed at the end of its statement, so no late flush can change the time again.
    void makeFile(const std::string& path, const std::string& content, mode_t mode, std::int64_t modTime)
    {
        std::ofstream(path, std::ios::binary) << content;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        timespec times[2] = {{modTime, 0}, {modTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Waits for an end state. Not usable right after a Resume: the old failed event would still be
    // the latest and satisfy it at once.
    json finish(const Result<std::string>& started)
    {
        EXPECT_TRUE(started.ok()) << started.error().message();
        return events.waitState(started.value_or(""), {"done", "failed", "cancelled"});
    }

    bool shellSaid(const std::string& text)
    {
        std::lock_guard lock(shellMu);
        return shellOutput.find(text) != std::string::npos;
    }

    // Members are destroyed from the bottom up, so ssh goes before the server it talks to and
    // before the buffer and mutex its output callback writes through.
    std::mutex shellMu;
    std::string shellOutput; // every session's, together
    std::unique_ptr<SshdServer> server;
    testing::TempDir dbDir, remoteDir, localDir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<ssh::SSHService> ssh;
    Events events;
    // Atomic because the service may ask for it on another thread while the test sets it.
    std::atomic<int> parallel{3};
    std::unique_ptr<TransferService> transfers;
    std::string id, remote, local;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(TransferServiceTest, AFileGoesUpAndComesBackWithItsBytesModeAndTime)
{
    // 3,145,851 bytes: 48 full blocks of 64 KiB and a last one of 123 bytes, so the short end of a
    // file is covered too.
    const std::string content = randomBytes(3 * 1024 * 1024 + 123, 7);
    // Far in the past, so a copy that merely got the time of its writing cannot pass.
    const std::int64_t modTime = 1'000'000'000;
    makeFile(local + "/data.bin", content, 0640, modTime);

    json up = finish(transfers->StartUpload(id, local + "/data.bin", remote + "/data.bin"));
    EXPECT_EQ(up["state"], "done") << up.dump();
    EXPECT_EQ(up["bytesDone"], content.size());
    EXPECT_EQ(up["bytesTotal"], content.size());
    EXPECT_EQ(up["filesDone"], 1);
    EXPECT_EQ(up["direction"], "upload");
    EXPECT_EQ(up["name"], "data.bin");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(readAll(remote + "/data.bin") == content);
    // The mask drops the file type bits from st_mode and leaves the permissions with setuid,
    // setgid and sticky.
    EXPECT_EQ(statOf(remote + "/data.bin").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(remote + "/data.bin").st_mtim.tv_sec, modTime);
    // Data is collected under this second name and must be gone from it once the real name exists.
    EXPECT_FALSE(exists(remote + "/data.bin.tarnel-part"));

    json down = finish(transfers->StartDownload(id, remote + "/data.bin", local + "/back.bin"));
    EXPECT_EQ(down["state"], "done") << down.dump();
    EXPECT_TRUE(readAll(local + "/back.bin") == content);
    EXPECT_EQ(statOf(local + "/back.bin").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(local + "/back.bin").st_mtim.tv_sec, modTime);
    EXPECT_FALSE(exists(local + "/back.bin.tarnel-part"));

    auto list = transfers->List();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, up["id"]);
    EXPECT_TRUE(transfers->Forget(list[0].id).ok());
    EXPECT_EQ(transfers->List().size(), 1u);
}

TEST_F(TransferServiceTest, FolderTreesTravelBothWaysWithLinksKeptAsLinks)
{
    const std::string tree = local + "/tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0750), 0);
    ASSERT_EQ(::mkdir((tree + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tree + "/empty").c_str(), 0755), 0);
    makeFile(tree + "/a.txt", "alpha\n", 0644, 1'100'000'000);
    makeFile(tree + "/sub/b.bin", randomBytes(200'000, 3), 0600, 1'200'000'000);
    ASSERT_EQ(::symlink("../a.txt", (tree + "/sub/to-a").c_str()), 0);
    // Points nowhere on purpose: a copy that followed links would have nothing to read here.
    ASSERT_EQ(::symlink("/nowhere/at/all", (tree + "/dangling").c_str()), 0);
    timespec times[2] = {{1'300'000'000, 0}, {1'300'000'000, 0}};
    // Set after the last entry of sub was created, because adding an entry changes a folder's own
    // time. The copy faces the same order: it can only keep this time if it is set after the
    // contents are written.
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree + "/sub").c_str(), times, 0), 0);

    json up = finish(transfers->StartUpload(id, tree, remote + "/tree"));
    ASSERT_EQ(up["state"], "done") << up.dump();
    // Two files and two links; the folders are not counted.
    EXPECT_EQ(up["filesTotal"], 4);
    EXPECT_EQ(up["filesDone"], 4);
    json down = finish(transfers->StartDownload(id, remote + "/tree", local + "/copy"));
    ASSERT_EQ(down["state"], "done") << down.dump();

    // The download started from the uploaded tree, so local + "/copy" shows what survived both
    // trips, and a fault in the upload is told apart from one in the download.
    for (const std::string& root : {remote + "/tree", local + "/copy"}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(readAll(root + "/a.txt"), "alpha\n");
        EXPECT_TRUE(readAll(root + "/sub/b.bin") == readAll(tree + "/sub/b.bin"));
        EXPECT_EQ(linkTarget(root + "/sub/to-a"), "../a.txt");
        EXPECT_EQ(linkTarget(root + "/dangling"), "/nowhere/at/all");
        EXPECT_TRUE(S_ISDIR(statOf(root + "/empty").st_mode));
        EXPECT_EQ(statOf(root).st_mode & 07777, 0750u);
        EXPECT_EQ(statOf(root + "/sub").st_mode & 07777, 0700u);
        EXPECT_EQ(statOf(root + "/sub").st_mtim.tv_sec, 1'300'000'000);
        EXPECT_EQ(statOf(root + "/sub/b.bin").st_mtim.tv_sec, 1'200'000'000);
    }
}

// Lets one test body run both ways: upload decides which side holds the source and which the
// target.
struct Direction {
    const char* name;
    bool upload;
};
const Direction kDirections[] = {{"upload", true}, {"download", false}};

TEST_F(TransferServiceTest, ACancelMidwayLeavesNothingUnderTheRealName)
{
    for (const auto& d : kDirections) {
        SCOPED_TRACE(d.name);
        const std::string source = (d.upload ? local : remote) + "/big-" + d.name;
        const std::string target = (d.upload ? remote : local) + "/big-" + d.name + ".out";
        makeFile(source, randomBytes(8 * 1024 * 1024, 11), 0644, 1'000'000'000);
        own(source);
        // Cancelled from the transfer's own thread the moment bytes moved.
        events.onEvent = [this](const json& t) {
            // Waiting for bytesDone above zero makes sure the copy has really begun, so the cancel
            // hits a partly written target and not a transfer that is still queued.
            if (t["state"] == "running" && t["bytesDone"].get<std::int64_t>() > 0) {
                EXPECT_TRUE(transfers->Cancel(t["id"].get<std::string>()).ok());
            }
        };
        auto started = d.upload ? transfers->StartUpload(id, source, target) : transfers->StartDownload(id, source, target);
        json t = finish(started);
        events.onEvent = nullptr;
        EXPECT_EQ(t["state"], "cancelled") << t.dump();
        // Fewer bytes than the total prove that the cancel came in the middle and not after the
        // last byte.
        EXPECT_LT(t["bytesDone"].get<std::int64_t>(), t["bytesTotal"].get<std::int64_t>());
        EXPECT_FALSE(exists(target));
        EXPECT_FALSE(exists(target + ".tarnel-part"));
        // A cancel gives up the partial data, unlike the broken connection in the next test, so
        // there is nothing to resume from.
        EXPECT_FALSE(t["resumable"].get<bool>());
    }
}

TEST_F(TransferServiceTest, ACutConnectionResumesOverANewSession)
{
    for (const auto& d : kDirections) {
        SCOPED_TRACE(d.name);
        // Only the first session runs through the relay, so cutting it leaves the server itself
        // reachable for the second one.
        testing::TcpRelay relay(server->port());
        std::string cutSession = connect(relay.port());
        const std::string content = randomBytes(8 * 1024 * 1024, 5);
        const std::string source = (d.upload ? local : remote) + "/cut-" + d.name;
        const std::string target = (d.upload ? remote : local) + "/cut-" + d.name + ".out";
        makeFile(source, content, 0600, 1'000'000'000);
        // With mode 0600 the server's user can read the source of the download only as its owner.
        own(source);
        events.onEvent = [&](const json& t) {
            if (t["state"] == "running" && t["bytesDone"].get<std::int64_t>() > 0) relay.cut();
        };
        auto started = d.upload ? transfers->StartUpload(cutSession, source, target)
                                : transfers->StartDownload(cutSession, source, target);
        json failed = finish(started);
        // The hook refers to this round's relay, so it has to be removed before the relay goes out
        // of scope.
        events.onEvent = nullptr;
        ASSERT_EQ(failed["state"], "failed") << failed.dump();
        EXPECT_TRUE(failed["resumable"].get<bool>());
        EXPECT_EQ(failed["error"], "The server sent nothing for 2 seconds during the transfer, so the connection was closed.");
        EXPECT_FALSE(exists(target));
        // The partial data stays under its second name for the resume, while the real name is
        // still free.
        EXPECT_TRUE(exists(target + ".tarnel-part"));
        // Not over the session that ended: it asks for a reconnect instead.
        ASSERT_TRUE(testing::eventually([&] { return ssh->GetSession(cutSession)->hasEnded(); }));
        auto early = transfers->Resume(*started, cutSession);
        ASSERT_FALSE(early.ok());
        EXPECT_EQ(early.error().message(), "The SSH session has ended; reconnect it first.");
        (void)ssh->Disconnect(cutSession);

        std::string fresh = connect(server->port());
        ASSERT_TRUE(transfers->Resume(*started, fresh).ok());
        // "failed" is left out: it is still the latest state from the first run until the resumed
        // one reports, so waiting for it would return the old result.
        json done = events.waitState(*started, {"done", "cancelled"});
        EXPECT_EQ(done["state"], "done") << done.dump();
        EXPECT_EQ(done["sessionId"], fresh);
        EXPECT_TRUE(readAll(target) == content);
        EXPECT_FALSE(exists(target + ".tarnel-part"));
    }
}

TEST_F(TransferServiceTest, ConflictsAreAnsweredAsAsked)
{
    const std::string source = randomBytes(300'000, 9);
    struct Case {
        const char* answer;
        std::string before;          // the target's content before
        std::string after;           // the target's content after
        const char* renamedTo;       // a further file the answer made, or ""
        bool canResume;
    };
    // Both old contents are shorter than the source, 11 and 100,000 of 300,000 bytes, yet only the
    // one that is the source's true beginning expects canResume.
    const Case cases[] = {
        {"overwrite", "old content", source, "", false},
        {"skip", "old content", "old content", "", false},
        {"rename", "old content", "old content", "file (1).txt", false},
        {"resume", source.substr(0, 100'000), source, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // A folder per answer, so that no case meets the files another one left, such as the
        // renamed copy.
        const std::string dir = remote + "/" + c.answer;
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        own(dir);
        makeFile(local + "/" + c.answer + ".txt", source, 0644, 1'000'000'000);
        makeFile(dir + "/file.txt", c.before, 0644, 1'100'000'000);
        own(dir + "/file.txt");

        auto started = transfers->StartUpload(id, local + "/" + c.answer + ".txt", dir + "/file.txt");
        ASSERT_TRUE(started.ok());
        // The transfer stays in this state until it is answered, so the test cannot miss it.
        json waiting = events.waitState(*started, {"waiting"});
        ASSERT_TRUE(waiting["conflict"].is_object()) << waiting.dump();
        EXPECT_EQ(waiting["conflict"]["path"], dir + "/file.txt");
        EXPECT_EQ(waiting["conflict"]["remoteSize"], c.before.size());
        EXPECT_EQ(waiting["conflict"]["localSize"], source.size());
        // 1'100'000'000 seconds as UTC. The local file has 1'000'000'000, so mixing up the two
        // sides would show.
        EXPECT_EQ(waiting["conflict"]["remoteModTime"], "2004-11-09T11:33:20Z");
        EXPECT_EQ(waiting["conflict"]["canResume"], c.canResume);
        if (!c.canResume) {
            // A refused answer must not use up the question: the transfer keeps waiting and takes
            // the real answer below.
            EXPECT_FALSE(transfers->AnswerConflict(*started, "resume", false).ok());
        }
        ASSERT_TRUE(transfers->AnswerConflict(*started, c.answer, false).ok());
        json t = finish(started);
        // Skipping counts as done as well, although nothing was copied.
        EXPECT_EQ(t["state"], "done") << t.dump();
        EXPECT_TRUE(readAll(dir + "/file.txt") == c.after);
        if (*c.renamedTo) {
            EXPECT_TRUE(readAll(dir + "/" + c.renamedTo) == source);
        }
        EXPECT_FALSE(exists(dir + "/file.txt.tarnel-part"));
    }
}

TEST_F(TransferServiceTest, OneAnswerForAllAndACancelAnswer)
{
    const std::string tree = local + "/many";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    const std::string there = remote + "/many";
    ASSERT_EQ(::mkdir(there.c_str(), 0755), 0);
    own(there);
    for (const std::string name : {"1", "2", "3"}) {
        makeFile(tree + "/" + name, "new " + name, 0644, 1'000'000'000);
        makeFile(there + "/" + name, "old", 0644, 1'000'000'000);
        own(there + "/" + name);
    }
    auto started = transfers->StartUpload(id, tree, there);
    ASSERT_TRUE(started.ok());
    events.waitState(*started, {"waiting"});
    // true extends the answer to the later conflicts of this transfer; all three names exist on
    // both sides.
    ASSERT_TRUE(transfers->AnswerConflict(*started, "overwrite", true).ok());
    json t = finish(started);
    EXPECT_EQ(t["state"], "done") << t.dump();
    for (const std::string name : {"1", "2", "3"}) EXPECT_EQ(readAll(there + "/" + name), "new " + name);
    // Exactly one question was asked.
    {
        // The list is appended to on transfer threads, so it is read under their lock. The count
        // is taken before the second transfer starts, which asks a question of its own.
        std::lock_guard lock(events.mu);
        int asked = 0;
        for (const auto& e : events.all) asked += e["state"] == "waiting";
        EXPECT_EQ(asked, 1);
    }

    auto again = transfers->StartUpload(id, tree, there);
    // The targets exist again and the question is asked again: an answer for all ends with the
    // transfer it was given to.
    events.waitState(*again, {"waiting"});
    ASSERT_TRUE(transfers->AnswerConflict(*again, "cancel", false).ok());
    EXPECT_EQ(finish(again)["state"], "cancelled");
    EXPECT_EQ(readAll(there + "/1"), "new 1");
}

TEST_F(TransferServiceTest, AFolderOfManyFilesGoesUpAndComesBackWhole)
{
    // Several files move at once; sizes sit on both sides of a read's 64 KiB.
    const std::string tree = local + "/many";
    std::map<std::string, std::string> files;
    const std::size_t sizes[] = {0, 1, 4096, 65535, 65536, 65537, 200'000};
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    for (int dir = 0; dir < 3; ++dir) {
        const std::string sub = tree + "/d" + std::to_string(dir);
        ASSERT_EQ(::mkdir(sub.c_str(), 0750), 0);
        for (int i = 0; i < 60; ++i) {
            const std::string rel = "d" + std::to_string(dir) + "/f" + std::to_string(i);
            // The added i / 7 shifts the sizes on each round through the table: i = 3 gives 65535
            // bytes, i = 10 gives 65536, i = 17 gives 65537. No two files share a seed, since i
            // stays below 100, so contents that were swapped between files moving at once would be
            // noticed.
            files[rel] = randomBytes(sizes[i % std::size(sizes)] + static_cast<std::size_t>(i / 7), dir * 100 + i);
            // Modes alternate and times differ by a second within a folder, so attributes given to
            // the wrong file are noticed as well.
            makeFile(tree + "/" + rel, files[rel], i % 2 ? 0640 : 0755, 1'000'000'000 + i);
        }
    }
    const std::string up = remote + "/many", back = local + "/many-back";
    json t = finish(transfers->StartUpload(id, tree, up));
    ASSERT_EQ(t["state"], "done") << t.dump();
    // 3 folders of 60 files, 180 in all; again the folders are not counted.
    EXPECT_EQ(t["filesDone"], files.size());
    t = finish(transfers->StartDownload(id, up, back));
    ASSERT_EQ(t["state"], "done") << t.dump();
    for (const auto& [rel, content] : files) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(readAll(back + "/" + rel) == content);
        struct stat original = statOf(tree + "/" + rel), copy = statOf(back + "/" + rel);
        EXPECT_EQ(copy.st_mode & 07777, original.st_mode & 07777);
        EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec);
    }
    EXPECT_EQ(statOf(back + "/d1").st_mode & 07777, 0750u);
}

TEST_F(TransferServiceTest, AFileThatGrowsAfterTheFolderWasReadFailsTheCheck)
{
    // Every target exists, so the copy waits at the first question after
    // the folder was read; meanwhile one source file grows on the server.
    const std::string there = remote + "/changing", here = local + "/changing";
    ASSERT_EQ(::mkdir(there.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(here.c_str(), 0755), 0);
    own(there);
    for (const std::string name : {"a", "b"}) {
        makeFile(there + "/" + name, randomBytes(100'000, 7), 0644, 1'000'000'000);
        own(there + "/" + name);
        makeFile(here + "/" + name, "old", 0644, 1'000'000'000);
    }
    auto started = transfers->StartDownload(id, there, here);
    events.waitState(started.value(), {"waiting"});
    // Appending takes b from the 100,000 bytes seen when the folder was read to 170,000, the two
    // numbers in the error below.
    std::ofstream(there + "/b", std::ios::binary | std::ios::app) << randomBytes(70'000, 8);
    ASSERT_TRUE(transfers->AnswerConflict(*started, "overwrite", true).ok());
    json t = finish(started);
    EXPECT_EQ(t["state"], "failed");
    EXPECT_EQ(t["error"], "The copy of " + there + "/b has 170000 bytes instead of 100000; the file changed while it was copied.");
    // The old file survives because the size is checked before the copy takes its name, and the
    // partial data of a changed source is dropped instead of kept for a resume.
    EXPECT_EQ(readAll(here + "/b"), "old");
    EXPECT_FALSE(exists(here + "/b.tarnel-part"));
}

TEST_F(TransferServiceTest, TheShellAnswersWhileATransferReadsTheConnection)
{
    // The transfer reads the connection for both while it runs; the shell's
    // output must still come at once, not when the transfer is done.
    const std::string source = remote + "/large";
    // 128 MiB, so that the download is still under way when the shell has answered.
    makeFile(source, std::string(128 * 1024 * 1024, 't'), 0644, 1'000'000'000);
    own(source);
    auto started = transfers->StartDownload(id, source, local + "/large");
    // Bytes must have moved first; otherwise the shell could answer before the transfer reads the
    // connection at all.
    ASSERT_TRUE(events.waitFor([&] { return events.latest.count(*started) && events.latest[*started]["bytesDone"] > 0; }));
    // The terminal may echo the typed line, but that holds the unevaluated sum. "during-42"
    // appears only once the shell has run the command.
    ASSERT_TRUE(ssh->Write(id, "echo during-$((20+22))\n").ok());
    ASSERT_TRUE(testing::eventually([&] { return shellSaid("during-42"); }));
    // Read after the output was seen: still running here means the answer did not wait for the end
    // of the copy.
    std::string state = transfers->List().front().state;
    EXPECT_EQ(state, "running") << "the shell's output waited for the transfer";
    EXPECT_EQ(finish(started)["state"], "done");
}

TEST_F(TransferServiceTest, SeveralRunAtOnceEachOnItsOwnChannel)
{
    parallel = 2;
    // Counts the channels from the server's side, by the line its log gets for each SFTP subsystem
    // started. Callers compare two counts, so channels opened earlier do not matter.
    auto countChannels = [this] {
        std::string log = server->log();
        int n = 0;
        for (std::size_t at = log.find("Starting session: subsystem 'sftp'"); at != std::string::npos;
             at = log.find("Starting session: subsystem 'sftp'", at + 1))
            ++n;
        return n;
    };
    const int before = countChannels();
    // Each target exists, so each running transfer stops at its question
    // while it holds its place and its channel.
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        std::string name = "/p" + std::to_string(i);
        makeFile(local + name, randomBytes(100'000, i), 0644, 1'000'000'000);
        makeFile(remote + name, "x", 0644, 1'000'000'000);
        own(remote + name);
        ids.push_back(transfers->StartUpload(id, local + name, remote + name).value());
    }
    events.waitState(ids[0], {"waiting"});
    events.waitState(ids[1], {"waiting"});
    // Both places are held by transfers waiting for an answer, so the third cannot start, and the
    // count below shows that it has not opened a channel either.
    EXPECT_EQ(transfers->List()[2].state, "queued");
    EXPECT_EQ(countChannels() - before, 2);
    for (const auto& t : ids) {
        // For the third transfer this wait is essential: it reaches its question only after an
        // earlier one was answered and gave up its place.
        events.waitState(t, {"waiting"});
        ASSERT_TRUE(transfers->AnswerConflict(t, "overwrite", false).ok());
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(events.waitState(ids[i], {"done", "failed"})["state"], "done");
        EXPECT_TRUE(readAll(remote + "/p" + std::to_string(i)) == readAll(local + "/p" + std::to_string(i)));
    }
    // The third opened a channel of its own and did not take over one from a finished transfer.
    EXPECT_EQ(countChannels() - before, 3);
}

TEST_F(TransferServiceTest, FailuresSayWhatAndWhy)
{
    // The path is looked up while the transfer runs, so starting succeeds and the error comes with
    // the failed event. The calls below are refused at once in their Result.
    json t = finish(transfers->StartDownload(id, remote + "/missing", local + "/missing"));
    EXPECT_EQ(t["state"], "failed");
    EXPECT_EQ(t["error"], remote + "/missing does not exist on the server.");
    EXPECT_FALSE(transfers->StartUpload("ssh-nothing", local, remote + "/x").ok());
    EXPECT_FALSE(transfers->StartUpload(id, "relative/path", remote + "/x").ok());
    EXPECT_FALSE(transfers->Cancel("transfer-999").ok());
    EXPECT_FALSE(transfers->Resume(t["id"], "ssh-nothing").ok());
}

} // namespace transfer_tests
} // namespace tarnel::sftp

// Remote files opened in a local program, against OpenSSH's server on
// loopback. A recorder stands in for the desktop; the test saves the local
// copy the way editors do and checks what reaches the server.

#include "sftp/transfer_service.h"

#include "db/migrate.h"
#include "ssh/ssh_service.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>

namespace tarnel::sftp {
// Named: a unity build puts this file beside the other SFTP tests.
namespace open_with_tests {

using testing::SshdServer;
using json = nlohmann::json;

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Sets access and modification time to the same whole second, so a test decides what the server
// reports instead of depending on the clock.
void setModTime(const std::string& path, std::int64_t modTime)
{
    timespec times[2] = {{modTime, 0}, {modTime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Uses lstat, so a dangling symbolic link still counts as something left behind.
bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Every "sftp:open-with" event, in order, per open file.
struct Events {
    // Guards byId, which the hook fills while a test thread is blocked in waitFor.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::vector<json>> byId;

    void add(const std::string& name, const std::string& value)
    {
        if (name != "sftp:open-with") return;
        json e = json::parse(value);
        {
            std::lock_guard lock(mu);
            // Appending keeps the order of arrival, which back() and states() rely on.
            byId[e["id"]].push_back(e);
        }
        cv.notify_all();
    }
    // Takes no lock itself, because waitFor evaluates it with mu already held and a std::mutex
    // cannot be locked twice by one thread.
    std::size_t count(const std::string& id, const std::string& state)
    {
        std::size_t n = 0;
        for (const auto& e : byId[id]) n += e["state"] == state;
        return n;
    }
    // The latest event once `state` has been reported `times` times.
    json waitFor(const std::string& id, const std::string& state, std::size_t times = 1)
    {
        std::unique_lock lock(mu);
        // A timeout is not reported. The caller gets the newest event, or null if there was none,
        // which is why tests assert the returned state and print the whole event.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return count(id, state) >= times; });
        return byId[id].empty() ? json() : byId[id].back();
    }
    std::vector<std::string> states(const std::string& id)
    {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& e : byId[id]) out.push_back(e["state"]);
        return out;
    }
};

class OpenWithTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        server = std::make_unique<SshdServer>();
        db = db::Database::Open(dbDir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        // As in the program: a session that ends stops its open files.
        ssh = std::make_unique<ssh::SSHService>(std::make_shared<ssh::HostKeyStore>(db),
            [](const std::string&, std::string_view) {}, [](const std::string&, const std::string&) {},
            [this](const std::string& sessionID, const std::string&) { transfers->StopOpenWithOfSession(sessionID); });
        const passwd* pw = ::getpwnam(SshdServer::user);
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid, gid = pw->pw_gid;
        // The server reads and writes as the test user, so the folder has to belong to that user.
        ASSERT_EQ(::chown(remoteDir.path().c_str(), uid, gid), 0);
        remote = remoteDir.path();
        // A folder that does not exist yet: the service has to create it, and the first test
        // checks the mode it was given.
        root = rootDir.path() + "/copies";

        TransferService::Hooks hooks;
        hooks.session = [this](const std::string& sessionID) { return ssh->GetSession(sessionID); };
        hooks.emit = [this](std::string name, std::string value) { events.add(name, value); };
        // Stands in for the desktop: notes the path and answers at once with launchResult. The
        // lock is released before done runs, so whatever done triggers cannot block on launchMu.
        hooks.launch = [this](const std::string& path, std::function<void(Status)> done) {
            {
                std::lock_guard lock(launchMu);
                launched.push_back(path);
            }
            done(launchResult);
        };
        hooks.openWithRoot = root;
        // The session-end handler given to ssh above uses transfers, so this must be set before
        // Connect creates the first session.
        transfers = std::make_unique<TransferService>(std::move(hooks));

        std::vector<ssh::AuthMethod> auth;
        auth.push_back(ssh::BuildPasswordAuth(SshdServer::password));
        auto sessionID = ssh->Connect("127.0.0.1", server->port(), SshdServer::user, auth, 80, 24);
        ASSERT_TRUE(sessionID.ok()) << sessionID.error().message();
        id = *sessionID;
    }
    void TearDown() override
    {
        // Open files stop first, then ssh goes while transfers still exists, because ending a
        // session calls back into it. The null check covers a skipped SetUp, after which TearDown
        // still runs.
        if (transfers) transfers->StopAllOpenWith();
        ssh.reset();
        transfers.reset();
    }

    // A file of the test user's on the server, with a time of its own.
    std::string serverFile(const std::string& name, const std::string& content, std::int64_t modTime)
    {
        std::string path = remote + "/" + name;
        writeFile(path, content);
        EXPECT_EQ(::chown(path.c_str(), uid, gid), 0);
        // Set last, since writing the content would move the time to now. Calling this again with
        // another time is how a test plays a change made on the server.
        setModTime(path, modTime);
        return path;
    }

    // Opens the file and waits until it is watched; returns the event.
    json open(const std::string& path, std::string& openId)
    {
        auto started = transfers->OpenWith(id, path);
        EXPECT_TRUE(started.ok()) << started.error().message();
        // If the start failed, the id is empty and the wait below runs into its timeout and
        // returns null.
        openId = started.value_or("");
        return events.waitFor(openId, "watching");
    }

    // Members are destroyed in reverse order, so the server and the recorder of events outlast the
    // services that use them.
    std::unique_ptr<SshdServer> server;
    testing::TempDir dbDir, remoteDir, rootDir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<ssh::SSHService> ssh;
    Events events;
    std::mutex launchMu;
    std::vector<std::string> launched;
    Status launchResult;
    std::unique_ptr<TransferService> transfers;
    std::string id, remote, root;
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(OpenWithTest, TheProgramGetsAPrivateCopyAndEachSaveGoesBackWhole)
{
    const std::string path = serverFile("notes.txt", "as on the server\n", 1'000'000'000);
    std::string openId;
    json watching = open(path, openId);
    ASSERT_EQ(watching["state"], "watching") << watching.dump();
    const std::string local = watching["localPath"];
    EXPECT_EQ(watching["remotePath"], path);
    // The copy keeps the file's own name inside a folder made for it.
    EXPECT_EQ(local.substr(local.rfind('/')), "/notes.txt");
    {
        std::lock_guard lock(launchMu);
        EXPECT_EQ(launched, std::vector<std::string>{local});
    }
    EXPECT_EQ(testing::readFile(local), "as on the server\n");
    const std::string folder = local.substr(0, local.rfind('/'));
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask 07777 also covers the set-id and sticky bits, so the folder must be exactly 0700,
    // open to its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Saved in place, written in two pieces: only the whole file goes up.
    {
        // The flush puts a half-written file on disk while it is still open. An upload of that
        // half would show up as a third "uploaded" event in the count at the end.
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        out << "first half, ";
        out.flush();
        out << "second half\n";
    }
    events.waitFor(openId, "uploaded", 1);
    EXPECT_EQ(testing::readFile(path), "first half, second half\n");

    // Saved as a new file renamed over the old one, as many editors do.
    writeFile(folder + "/.notes.txt.swp", "renamed over\n");
    // The rename puts a different file under the watched name, so following only the originally
    // opened file would miss this save.
    ASSERT_EQ(::rename((folder + "/.notes.txt.swp").c_str(), local.c_str()), 0);
    events.waitFor(openId, "uploaded", 2);
    EXPECT_EQ(testing::readFile(path), "renamed over\n");
    // No partial upload is left beside the finished file.
    EXPECT_FALSE(exists(path + ".tarnel-part"));

    // Stopped before counting, so that no later event can change the totals.
    ASSERT_TRUE(transfers->StopOpenWith(openId).ok());
    // Each save went up once, and the download at the start not at all.
    EXPECT_EQ(events.count(openId, "uploaded"), 2u);
    EXPECT_EQ(events.count(openId, "conflict"), 0u);
    EXPECT_EQ(events.states(openId).back(), "closed");
    EXPECT_FALSE(exists(folder));
}

TEST_F(OpenWithTest, AServerCopyChangedMeanwhileIsNotOverwrittenUnasked)
{
    // Runs both answers to the same conflict, each with a file and an open id of its own.
    for (bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "keep the server's");
        const std::string name = overwrite ? "a.conf" : "b.conf";
        const std::string path = serverFile(name, "version 1\n", 1'000'000'000);
        std::string openId;
        const std::string local = open(path, openId)["localPath"];

        // Content and time both move on at the server after the copy was fetched, so the next
        // local save no longer builds on what is there.
        serverFile(name, "changed on the server\n", 1'100'000'000);
        writeFile(local, "changed here\n");
        json asked = events.waitFor(openId, "conflict");
        ASSERT_EQ(asked["state"], "conflict") << asked.dump();
        // The save is held back until the question is answered.
        EXPECT_EQ(testing::readFile(path), "changed on the server\n");

        // True sends the local copy up; false fetches the server's copy over the local one.
        ASSERT_TRUE(transfers->AnswerOpenWithConflict(openId, overwrite).ok());
        if (overwrite) {
            events.waitFor(openId, "uploaded");
            EXPECT_EQ(testing::readFile(path), "changed here\n");
            EXPECT_EQ(testing::readFile(local), "changed here\n");
        } else {
            // The second "watching": the first was reported when the file opened, so waiting for
            // one would return at once.
            events.waitFor(openId, "watching", 2);
            EXPECT_EQ(testing::readFile(path), "changed on the server\n");
            EXPECT_EQ(testing::readFile(local), "changed on the server\n");
        }
        // The question is used up by its first answer.
        EXPECT_FALSE(transfers->AnswerOpenWithConflict(openId, overwrite).ok());

        // Whichever copy stayed is the one the next save is checked against.
        const std::size_t uploads = events.count(openId, "uploaded");
        // One upload has been counted after overwriting and none after keeping, hence the relative
        // count. The conflict count must stay at 1, which shows that the answer set a new base for
        // comparison.
        writeFile(local, "saved again\n");
        events.waitFor(openId, "uploaded", uploads + 1);
        EXPECT_EQ(testing::readFile(path), "saved again\n");
        EXPECT_EQ(events.count(openId, "conflict"), 1u);
        ASSERT_TRUE(transfers->StopOpenWith(openId).ok());
    }
}

TEST_F(OpenWithTest, StoppingOrEndingTheSessionDeletesTheCopy)
{
    const std::string path = serverFile("one.txt", "1\n", 1'000'000'000);
    std::string first, second;
    const std::string firstCopy = open(path, first)["localPath"];
    const std::string secondCopy = open(path, second)["localPath"];
    // Opening the same remote file twice gives two ids and two separate copies, so stopping one
    // leaves the other alone.
    EXPECT_NE(firstCopy, secondCopy);

    ASSERT_TRUE(transfers->StopOpenWith(first).ok());
    // Checked without waiting: the event is out and the folder gone by the time StopOpenWith
    // returns.
    EXPECT_EQ(events.states(first).back(), "closed");
    EXPECT_FALSE(exists(firstCopy.substr(0, firstCopy.rfind('/'))));
    // A stopped id is no longer known.
    EXPECT_FALSE(transfers->StopOpenWith(first).ok());
    EXPECT_TRUE(exists(secondCopy));

    // Goes through the handler set in SetUp, which stops the open files of that session; the test
    // waits because the call itself does not promise that this is finished.
    ASSERT_TRUE(ssh->Disconnect(id).ok());
    events.waitFor(second, "closed");
    EXPECT_EQ(events.states(second).back(), "closed");
    EXPECT_FALSE(exists(secondCopy.substr(0, secondCopy.rfind('/'))));
    EXPECT_EQ(testing::readFile(path), "1\n");
}

TEST_F(OpenWithTest, FailuresSayWhy)
{
    serverFile("plain.txt", "x", 1'000'000'000);
    ASSERT_EQ(::mkdir((remote + "/folder").c_str(), 0755), 0);
    struct Case {
        std::string path;
        Status launch;
        std::string says;
    };
    // The first two fail on the server side before any launch, so their launch status is success;
    // the third downloads and then fails in the launch hook.
    const Case cases[] = {
        {remote + "/missing.txt", ok(), "is not a file on the server"},
        {remote + "/folder", ok(), "is not a file on the server"},
        {remote + "/plain.txt", Error("no program for text"), "Could not open plain.txt in a program: no program for text."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        launchResult = c.launch;
        auto started = transfers->OpenWith(id, c.path);
        // These failures arrive as events: OpenWith itself succeeds and returns an id.
        ASSERT_TRUE(started.ok()) << started.error().message();
        json failed = events.waitFor(*started, "failed");
        EXPECT_EQ(failed["state"], "failed");
        EXPECT_NE(failed["error"].get<std::string>().find(c.says), std::string::npos) << failed.dump();
        // A failed file keeps its id until it is stopped, and still reports "closed".
        ASSERT_TRUE(transfers->StopOpenWith(*started).ok());
        EXPECT_EQ(events.states(*started).back(), "closed");
    }
    // An unknown session, by contrast, is refused by the call itself.
    EXPECT_FALSE(transfers->OpenWith("no-such-session", remote + "/plain.txt").ok());
    // Nothing is left behind by a file that never opened.
    EXPECT_TRUE(std::filesystem::is_empty(root));
}

} // namespace open_with_tests
} // namespace tarnel::sftp

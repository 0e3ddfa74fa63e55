// The SFTP service over the SSH connections of real shell sessions, against
// OpenSSH's server on loopback. The files live in a folder of this machine
// owned by the test user, so the tests check the remote side directly.

#include "sftp/sftp_service.h"

#include "base/encoding.h"

#include "bridge/registry.h"
#include "db/migrate.h"
#include "ssh/ssh_service.h"
#include "support/sshd_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <random>
#include <thread>

namespace tarnel::sftp {
namespace {

using testing::SshdServer;

// Terminal output per session, as the SSH service hands it on.
struct Output {
    // Guards both maps: the SSH service calls the handlers while test threads wait or read.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> bytes;
    std::map<std::string, int> cwdReports;

    // Captures this, so the Output must outlive the SSH service that holds the handler. Blocks are
    // appended because text may arrive split at any point.
    ssh::OutputHandler handler()
    {
        return [this](const std::string& id, std::string_view block) {
            std::lock_guard lock(mu);
            bytes[id].append(block);
            cv.notify_all();
        };
    }
    // Only the number of reports matters here; the reported directory is ignored.
    ssh::CWDHandler cwdHandler()
    {
        return [this](const std::string& id, const std::string&) {
            std::lock_guard lock(mu);
            ++cwdReports[id];
            cv.notify_all();
        };
    }
    // The shell-integration line has been typed and run once the prompt
    // reports its directory; input typed after that is not mixed with it.
    bool waitForIntegration(const std::string& id)
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return cwdReports[id] > 0; });
    }
    // Searches from an offset so that a caller can skip output from before its own command. An
    // offset past the end finds nothing yet and keeps waiting.
    bool waitFor(const std::string& id, const std::string& text, std::size_t from = 0)
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return bytes[id].find(text, from) != std::string::npos; });
    }
    // Returns a copy, since the buffer can grow again as soon as the lock is released.
    std::string text(const std::string& id)
    {
        std::lock_guard lock(mu);
        return bytes[id];
    }
};

// The same seed gives the same bytes on every run, so a failure can be repeated; different seeds
// keep the contents of different files apart.
std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

void writeLocal(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

class SFTPServiceTest : public ::testing::Test {
protected:
    // The database is migrated before the host key store uses it, and the first session is ready
    // before any test body runs. Tests reach the remote files through root, which is a local
    // folder.
    void SetUp() override
    {
        if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        server = std::make_unique<SshdServer>();
        db = db::Database::Open(dbDir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        ssh = std::make_unique<ssh::SSHService>(std::make_shared<ssh::HostKeyStore>(db), output.handler(), output.cwdHandler());
        id = connect();
        // The test user's own folder for the remote side.
        const passwd* pw = ::getpwnam(SshdServer::user);
        ASSERT_NE(pw, nullptr);
        uid = pw->pw_uid, gid = pw->pw_gid;
        // The SFTP server works as the test user, who could not write into a folder owned by root.
        ASSERT_EQ(::chown(files.path().c_str(), uid, gid), 0);
        root = files.path();
    }

    // Logs in, opens an SFTP client on that same connection and registers it under the session id,
    // so one id serves both shell and file calls. Waiting for the integration line keeps later
    // typed commands from mixing with it.
    std::string connect()
    {
        std::vector<ssh::AuthMethod> auth;
        auth.push_back(ssh::BuildPasswordAuth(SshdServer::password));
        auto sessionID = ssh->Connect("127.0.0.1", server->port(), SshdServer::user, auth, 80, 24);
        EXPECT_TRUE(sessionID.ok()) << sessionID.error().message();
        auto client = SFTPClient::Open(ssh->GetSession(*sessionID));
        EXPECT_TRUE(client.ok()) << client.error().message();
        service.RegisterClient(*sessionID, *client);
        EXPECT_TRUE(output.waitForIntegration(*sessionID)) << output.text(*sessionID);
        return *sessionID;
    }

    // Makes path (relative to root) on the remote side, owned by the test user.
    void makeDir(const std::string& rel, mode_t mode = 0755)
    {
        ASSERT_EQ(::mkdir((root + "/" + rel).c_str(), mode), 0);
        ASSERT_EQ(::chmod((root + "/" + rel).c_str(), mode), 0); // whatever the umask
        ASSERT_EQ(::chown((root + "/" + rel).c_str(), uid, gid), 0);
    }
    // Replaces the content if the file exists, which lets a test play a change made by someone
    // else on the server.
    void makeFile(const std::string& rel, const std::string& content)
    {
        writeLocal(root + "/" + rel, content);
        ASSERT_EQ(::chown((root + "/" + rel).c_str(), uid, gid), 0);
    }

    // Order matters on destruction, which runs in reverse: the service with its clients goes
    // first, then ssh, then the output its handlers write to, and the server last.
    std::unique_ptr<SshdServer> server;
    testing::TempDir dbDir, files;
    std::shared_ptr<db::Database> db;
    Output output;
    std::unique_ptr<ssh::SSHService> ssh;
    SFTPService service;
    std::string id, root;
    uid_t uid = 0;
    gid_t gid = 0;
};

std::vector<std::string> pathsOf(const std::vector<FileEntry>& entries)
{
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.Path);
    return paths;
}

TEST_F(SFTPServiceTest, ListingIsSortedAndJoinsPaths)
{
    makeDir("home");
    makeFile("home/notes.txt", "hello");
    makeDir("mixed");
    makeDir("mixed/Zeta");
    makeDir("mixed/alpha", 0755);
    makeFile("mixed/b.txt", "bb");
    makeFile("mixed/A.txt", "a");
    makeDir("empty");

    // A trailing slash must not lead to a doubled slash in the entries' paths.
    for (const std::string& dir : {root + "/home", root + "/home/"}) {
        SCOPED_TRACE(dir);
        auto listed = service.List(id, dir);
        ASSERT_TRUE(listed.ok()) << listed.error().message();
        EXPECT_EQ(pathsOf(*listed), std::vector<std::string>{root + "/home/notes.txt"});
        EXPECT_EQ((*listed)[0].Name, "notes.txt");
        EXPECT_EQ((*listed)[0].Size, 5);
    }

    auto mixed = service.List(id, root + "/mixed").value();
    std::vector<std::string> names;
    for (const auto& e : mixed) names.push_back(e.Name);
    // Folders come first, and case is ignored within each group: by plain bytes "Zeta" would
    // precede "alpha".
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt"}));
    EXPECT_TRUE(mixed[0].IsDir);
    EXPECT_EQ(mixed[0].Permissions, "-rwxr-xr-x");
    EXPECT_FALSE(mixed[2].IsDir);
    struct stat st{};
    ::stat((root + "/mixed/b.txt").c_str(), &st);
    // Compared with the time read directly from the disk, which is possible because the remote
    // side is this machine.
    EXPECT_EQ(mixed[3].ModTime, modTimeText(st.st_mtime));

    EXPECT_TRUE(service.List(id, root + "/empty").value().empty());

    auto top = service.List(id, "/").value();
    auto paths = pathsOf(top);
    // Joining to the root gives "/etc" and not "//etc".
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/etc"), paths.end());

    auto missing = service.List(id, root + "/nope");
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 tests for a prefix. Only the service's own words are fixed; the rest
    // is the server's text.
    EXPECT_EQ(missing.error().message().rfind("read directory " + root + "/nope: ", 0), 0u) << missing.error().message();

    auto entry = service.Stat(id, root + "/mixed/alpha/").value();
    EXPECT_EQ(entry.Name, "alpha");
    // Stat returns the path as it was passed, slash included, while the name is taken without it.
    EXPECT_EQ(entry.Path, root + "/mixed/alpha/");
    EXPECT_TRUE(entry.IsDir);
}

TEST_F(SFTPServiceTest, ReadFileChecksTheEntryAndTheSizeLimit)
{
    // Exactly 5 * 1024 * 1024 bytes, the largest size accepted; over.bin has one byte more and is
    // refused.
    const std::string limit = randomBytes(5242880, 1);
    makeFile("limit.bin", limit);
    makeFile("over.bin", randomBytes(5242881, 2));
    makeDir("dir");
    ASSERT_EQ(::symlink((root + "/limit.bin").c_str(), (root + "/link").c_str()), 0);

    EXPECT_EQ(service.ReadFile(id, root + "/limit.bin").value(), limit);
    EXPECT_EQ(service.ReadFile(id, root + "/link").value(), limit); // links are followed

    struct Case {
        std::string path, want;
    };
    // Each failure has its exact message. The missing file fails in the stat that comes before
    // reading, as its first word shows.
    const Case failures[] = {
        {root + "/over.bin", "file " + root + "/over.bin is 5242881 bytes, exceeds max edit size of 5242880 bytes"},
        {root + "/dir", root + "/dir is a directory"},
        {root + "/missing", "stat " + root + "/missing: No such file (SSH_FX_NO_SUCH_FILE)"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.path);
        auto r = service.ReadFile(id, c.path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.want);
    }
}

TEST_F(SFTPServiceTest, TheEditorReadsOnlyUtf8TextUpToTheLimit)
{
    makeFile("text.txt", "Grüße, 世界\n");
    auto text = service.ReadTextFile(id, root + "/text.txt");
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(text->text, "Grüße, 世界\n");
    // Counted in bytes, not characters: 9 for "Grüße, " with two-byte ü and ß, 6 for the two
    // Chinese characters and 1 for the newline.
    EXPECT_EQ(text->size, 16);
    // The same text that Stat gives, so it can be handed back later as the expected time.
    EXPECT_EQ(text->modTime, service.Stat(id, root + "/text.txt").value().ModTime);

    // The literal is split because a hex escape takes every hex digit that follows, and "e" would
    // become part of \xdf.
    makeFile("latin1.txt", "Gr\xfc\xdf" "e\n");
    // Plain ASCII, so the size alone is the reason for refusing it.
    makeFile("big.txt", std::string(5242881, 'a'));
    struct Case {
        std::string name, want;
    };
    const Case refused[] = {
        {"latin1.txt", "is not UTF-8 text; the editor would change its bytes. Download it instead."},
        {"big.txt", "is larger than 5 MiB, too large for the editor. Download it instead."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = service.ReadTextFile(id, root + "/" + c.name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), root + "/" + c.name + " " + c.want);
    }
}

TEST_F(SFTPServiceTest, TheEditorsWriteIsRefusedWhenTheServerCopyChanged)
{
    makeFile("notes.txt", "first\n");
    auto read = service.ReadTextFile(id, root + "/notes.txt").value();
    // The time and size from reading go back as expectations, and the write goes through only
    // because the file still matches them.
    auto written = service.WriteTextFile(id, root + "/notes.txt", "second\n", read.modTime, read.size);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written->size, 7);

    // Someone else changes it: the same size, a later time.
    makeFile("notes.txt", "other!\n");
    // "other!\n" has 7 bytes, like "second\n", so only the time can give the change away. It is
    // set far ahead because times are compared as text in whole seconds, and a rewrite within the
    // same second would look unchanged.
    timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/notes.txt").c_str(), later, 0), 0);
    // Uses the values returned by the last write, not those of the first read: each write hands
    // out the base for the next.
    auto refused = service.WriteTextFile(id, root + "/notes.txt", "third\n", written->modTime, written->size);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("CHANGED_ON_SERVER: " + root + "/notes.txt changed on the server", 0), 0u)
        << refused.error().message();
    // A refused write leaves the server's content as it was.
    EXPECT_EQ(service.ReadFile(id, root + "/notes.txt").value(), "other!\n");

    // Without expectations (the user chose to overwrite) it writes.
    ASSERT_TRUE(service.WriteTextFile(id, root + "/notes.txt", "third\n", std::nullopt, std::nullopt).ok());
    EXPECT_EQ(service.ReadFile(id, root + "/notes.txt").value(), "third\n");
}

TEST_F(SFTPServiceTest, ContentRoundTripsByteForByte)
{
    // Every byte value once, including NUL, CR and LF, so any text conversion on the way would
    // show.
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    // Sizes around the chunk size, and one that needs many requests in flight.
    const std::pair<std::string, std::string> cases[] = {
        {"all-bytes", all},
        {"one-chunk", randomBytes(65536, 3)},
        {"chunk-plus-one", randomBytes(65537, 4)},
        {"multi-mib", randomBytes(3 * 1024 * 1024 + 123, 5)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        std::string path = root + "/" + name;
        ASSERT_TRUE(service.WriteFile(id, path, content).ok());
        // Read from the disk first, then through the service, so that matching errors in writing
        // and reading cannot cancel out.
        EXPECT_EQ(testing::readFile(path), content);
        EXPECT_EQ(service.ReadFile(id, path).value(), content);
    }

    // The streaming download has no size limit and keeps the order.
    std::string big = randomBytes(9 * 1024 * 1024 + 7, 6);
    makeFile("big.bin", big);
    std::string got;
    // Blocks come one after another, and appending them rebuilds the file only if they arrive in
    // order although several requests may be under way. Returning ok() lets the download go on.
    auto downloaded = service.Download(id, root + "/big.bin", [&](std::string_view b) {
        got.append(b);
        return ok();
    });
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message();
    // Compared as a plain condition so that a mismatch does not print 9 MiB.
    EXPECT_TRUE(got == big);

    // Empty content truncates an existing file.
    ASSERT_TRUE(service.WriteFile(id, root + "/all-bytes", "").ok());
    EXPECT_EQ(testing::readFile(root + "/all-bytes"), "");
    EXPECT_EQ(service.ReadFile(id, root + "/all-bytes").value(), "");

    auto refused = service.WriteFile(id, root + "/no-such-dir/x", "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message().rfind("create " + root + "/no-such-dir/x: ", 0), 0u) << refused.error().message();
}

TEST_F(SFTPServiceTest, MkdirDeleteAndRename)
{
    ASSERT_TRUE(service.Mkdir(id, root + "/d").ok());
    EXPECT_TRUE(service.Stat(id, root + "/d").value().IsDir);
    // Only the last folder of a path is created; a missing parent is an error.
    auto noParent = service.Mkdir(id, root + "/x/y");
    ASSERT_FALSE(noParent.ok());
    EXPECT_EQ(noParent.error().message().rfind("mkdir " + root + "/x/y: ", 0), 0u) << noParent.error().message();

    makeFile("d/f.txt", "f");
    // Delete does not descend into folders, so one with content is refused.
    auto notEmpty = service.Delete(id, root + "/d");
    ASSERT_FALSE(notEmpty.ok());
    EXPECT_EQ(notEmpty.error().message().rfind("remove directory " + root + "/d: ", 0), 0u) << notEmpty.error().message();

    ASSERT_TRUE(service.Rename(id, root + "/d/f.txt", root + "/g.txt").ok());
    EXPECT_EQ(testing::readFile(root + "/g.txt"), "f");
    auto renameMissing = service.Rename(id, root + "/nope", root + "/other");
    ASSERT_FALSE(renameMissing.ok());
    EXPECT_EQ(renameMissing.error().message().rfind("rename " + root + "/nope to " + root + "/other: ", 0), 0u);

    // Works now because the rename moved the only file out of the folder.
    ASSERT_TRUE(service.Delete(id, root + "/d").ok());
    ASSERT_TRUE(service.Delete(id, root + "/g.txt").ok());
    EXPECT_FALSE(std::filesystem::exists(root + "/d") || std::filesystem::exists(root + "/g.txt"));
    auto gone = service.Delete(id, root + "/g.txt");
    ASSERT_FALSE(gone.ok());
    // Delete looks the entry up before removing it, so a missing one fails at "stat" rather than
    // at a removal.
    EXPECT_EQ(gone.error().message().rfind("stat " + root + "/g.txt: ", 0), 0u);
}

// A name that is not UTF-8 goes to the page as text it can show and comes
// back in its raw form to reach the same file, through the page's bridge.
TEST_F(SFTPServiceTest, NamesThatAreNotUtf8ReachTheSameFileAgain)
{
    // Calls go through the bridge as JSON, the way the page makes them, so names that JSON cannot
    // carry as text are tested over the full path.
    bridge::Registry registry;
    const std::string sf = "sftp.";
    registry.bind(sf + "List", &service, &SFTPService::List);
    registry.bind(sf + "ReadFile", &service, &SFTPService::ReadFile);
    registry.bind(sf + "Stat", &service, &SFTPService::Stat);
    registry.bind(sf + "Rename", &service, &SFTPService::Rename);
    registry.bind(sf + "Delete", &service, &SFTPService::Delete);
    registry.bind(sf + "WriteFile", &service, &SFTPService::WriteFile);
    registry.bind(sf + "Mkdir", &service, &SFTPService::Mkdir);
    // Expects success and returns the parsed reply; calls meant to fail use invoke directly.
    auto call = [&](const std::string& name, nlohmann::json args) {
        auto reply = registry.invoke(sf + name, args);
        EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
        return nlohmann::json::parse(reply.text);
    };

    const std::string dirName = "d\xF6r", fileName = "caf\xE9.txt"; // Latin-1 "dör", "café.txt"
    makeDir(dirName);
    makeFile(dirName + "/" + fileName, "latin-1");
    makeFile("caf\xC3\xA9.txt", "utf-8"); // the same name in UTF-8

    auto top = call("List", {id, root}); // the folder first
    ASSERT_EQ(top.size(), 2u);
    const auto dir = top[0], utf8 = top[1];
    // The single byte F6 is not valid UTF-8 and shows as U+FFFD. That loses the original byte, so
    // this text cannot lead back to the folder.
    EXPECT_EQ(dir["name"], "d\xEF\xBF\xBDr");
    EXPECT_EQ(dir["path"], root + "/d\xEF\xBF\xBDr");
    // rawName is plain Base64, without the leading NUL that marks a rawPath.
    EXPECT_EQ(base64Decode(dir["rawName"].get<std::string>()).value(), dirName);
    EXPECT_EQ(utf8["name"], "caf\xC3\xA9.txt");

    // Listing by the raw path matters for the entries too: their own raw paths contain the
    // folder's true bytes.
    auto listed = call("List", {id, dir["rawPath"]});
    ASSERT_EQ(listed.size(), 1u);
    const auto odd = listed[0];
    EXPECT_EQ(odd["name"], "caf\xEF\xBF\xBD.txt");
    EXPECT_EQ(base64Decode(odd["rawName"].get<std::string>()).value(), fileName);

    // The text forms reach nothing; the raw ones reach the file.
    EXPECT_FALSE(registry.invoke(sf + "ReadFile", {id, odd["path"]}).ok);
    EXPECT_EQ(call("ReadFile", {id, odd["rawPath"]}), "latin-1");
    EXPECT_EQ(call("Stat", {id, odd["rawPath"]})["rawName"], odd["rawName"]);
    std::string got;
    // Called on the service directly, because a download delivers its data to a callback; it
    // accepts the raw form as well.
    ASSERT_TRUE(service.Download(id, odd["rawPath"].get<std::string>(), [&](std::string_view b) {
        got.append(b);
        return ok();
    }).ok());
    EXPECT_EQ(got, "latin-1");
    // UTF-8 names work either way.
    EXPECT_EQ(call("ReadFile", {id, utf8["path"]}), "utf-8");
    EXPECT_EQ(call("ReadFile", {id, utf8["rawPath"]}), "utf-8");

    // Rename to another name that is not UTF-8, write and make folders in
    // the odd folder, then delete by the raw names.
    const std::string renamed = root + "/" + dirName + "/na\xEFve";
    call("Rename", {id, odd["rawPath"], rawPathForm(renamed)});
    // Checked on the disk under the exact bytes, so a file renamed to the replacement text would
    // not pass.
    EXPECT_EQ(testing::readFile(renamed), "latin-1");
    call("WriteFile", {id, rawPathForm(root + "/" + dirName + "/\xFF"), "x"});
    EXPECT_EQ(testing::readFile(root + "/" + dirName + "/\xFF"), "x");
    call("Mkdir", {id, rawPathForm(root + "/" + dirName + "/sub\xFE")});
    EXPECT_TRUE(std::filesystem::is_directory(root + "/" + dirName + "/sub\xFE"));

    auto inside = call("List", {id, dir["rawPath"]});
    // The renamed file, the one named FF and the new folder.
    EXPECT_EQ(inside.size(), 3u);
    // The same call removes files and empty folders, and it leaves the odd folder empty for its
    // own removal below.
    for (const auto& e : inside) call("Delete", {id, e["rawPath"]});
    EXPECT_TRUE(std::filesystem::is_empty(root + "/" + dirName));
    call("Delete", {id, dir["rawPath"]});
    EXPECT_FALSE(std::filesystem::exists(root + "/" + dirName));

    // A malformed raw form is an error, not some other path.
    auto bad = registry.invoke(sf + "Delete", {id, std::string("\0!!", 3)});
    ASSERT_FALSE(bad.ok);
    // A failed call still replies in JSON, with the operation's name in front of the message.
    EXPECT_EQ(nlohmann::json::parse(bad.text)["message"], "delete: malformed raw path: not Base64 after the NUL");
}

// Deleting a symbolic link removes the link and nothing it points to.
TEST_F(SFTPServiceTest, DeleteRemovesALinkNeverItsTarget)
{
    makeFile("target.txt", "kept");
    makeDir("folder");
    makeFile("folder/inside.txt", "kept too");
    struct Case {
        const char* link;
        std::string target;
    };
    // Each link would trip a lookup that follows it: the folder links would be taken for folders,
    // the dangling one has no target, and the one to itself never resolves.
    const Case cases[] = {
        {"to-file", root + "/target.txt"},
        {"to-folder", root + "/folder"},
        {"to-folder-relative", "folder"},
        {"dangling", root + "/missing"},
        {"to-itself", "to-itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = root + "/" + c.link;
        ASSERT_EQ(::symlink(c.target.c_str(), link.c_str()), 0);
        Status deleted = service.Delete(id, link);
        ASSERT_TRUE(deleted.ok()) << deleted.error().message();
        // symlink_status looks at the link itself; a check that follows links would call a
        // dangling one absent even if it were still there.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
        EXPECT_EQ(testing::readFile(root + "/target.txt"), "kept");
        EXPECT_EQ(testing::readFile(root + "/folder/inside.txt"), "kept too");
    }
}

// A listing is bounded in entries and in bytes: past either it fails rather
// than grow without end.
TEST_F(SFTPServiceTest, ListingsPastTheLimitsFail)
{
    makeDir("few");
    for (int i = 0; i < 3; ++i) makeFile("few/" + std::to_string(i), "");
    makeDir("many");
    for (int i = 0; i < 6; ++i) makeFile("many/" + std::to_string(i), "");
    makeDir("long");
    // Three names of 200 bytes make 600, over the limit of 512 even before attributes are counted,
    // while three entries stay under the limit of 5.
    for (int i = 0; i < 3; ++i) makeFile("long/" + std::string(200, static_cast<char>('a' + i)), "");

    struct Case {
        const char* what;
        ListingLimits limits;
        const char* dir;
        std::string failure; // "" when the listing succeeds
    };
    // The limits are set so that each failing case breaks just one of them, and the last case
    // shows that the defaults accept the same long names.
    const Case cases[] = {
        {"under both", {.entries = 5, .bytes = 2048}, "few", ""},
        {"one entry too many", {.entries = 5, .bytes = 2048}, "many", "more than 5 entries"},
        {"long names", {.entries = 5, .bytes = 512}, "long", "more than 512 bytes of names and attributes"},
        {"long names under the default", {}, "long", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Limits belong to the client, so each case opens its own on the existing connection. A
        // separate service lets it use the same id without replacing the fixture's client.
        SFTPService bounded;
        bounded.RegisterClient(id, SFTPClient::Open(ssh->GetSession(id), c.limits).value());
        auto listed = bounded.List(id, root + "/" + c.dir);
        if (c.failure.empty()) {
            ASSERT_TRUE(listed.ok()) << listed.error().message();
            EXPECT_EQ(listed->size(), 3u);
        } else {
            ASSERT_FALSE(listed.ok());
            EXPECT_EQ(listed.error().message(), "read directory " + root + "/" + c.dir + ": " + c.failure);
        }
        bounded.RemoveClient(id);
    }
}

TEST_F(SFTPServiceTest, UnknownSessionsAndClosedClients)
{
    const std::string want = "no SFTP client for session nope";
    // Calls with a result are reduced to a Status, so all seven fit one table and must give the
    // same message.
    const std::vector<std::pair<const char*, std::function<Status()>>> calls = {
        {"List", [&] { auto r = service.List("nope", "/"); return r.ok() ? ok() : Status(r.error()); }},
        {"ReadFile", [&] { auto r = service.ReadFile("nope", "/x"); return r.ok() ? ok() : Status(r.error()); }},
        {"Stat", [&] { auto r = service.Stat("nope", "/x"); return r.ok() ? ok() : Status(r.error()); }},
        {"WriteFile", [&] { return service.WriteFile("nope", "/x", "y"); }},
        {"Mkdir", [&] { return service.Mkdir("nope", "/x"); }},
        {"Delete", [&] { return service.Delete("nope", "/x"); }},
        {"Rename", [&] { return service.Rename("nope", "/x", "/y"); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        Status st = call();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), want);
    }
    service.RemoveClient("nope"); // nothing to do

    // A client whose connection went away fails cleanly and closes cleanly.
    auto client = SFTPClient::Open(ssh->GetSession(id)).value();
    // A second client on the same connection under another name; the fixture's client stays
    // registered under id.
    service.RegisterClient("second", client);
    ASSERT_TRUE(ssh->Disconnect(id).ok());
    auto listed = service.List("second", root);
    ASSERT_FALSE(listed.ok());
    // The client is still registered, so the error is about the connection and not about an
    // unknown session.
    EXPECT_EQ(listed.error().message(), "read directory " + root + ": the SSH connection is closed");
    service.RemoveClient("second");
    service.RemoveClient(id);
    // Once removed, the id is treated like one that never existed.
    EXPECT_EQ(service.List(id, root).error().message(), "no SFTP client for session " + id);
}

// A server whose SFTP replies are cut short or malformed: every operation
// ends in an error, none hangs or crashes, and the client still closes.
TEST(SFTPBrokenServerTest, MalformedRepliesEndInErrors)
{
    if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
    testing::TempDir dir;
    // Copied to a temporary folder and made readable, because the server starts the script as the
    // test user, who may have no access to the source tree.
    std::filesystem::copy_file(TARNEL_TEST_SOURCE_DIR "/sftp/broken_sftp_server.py", dir / "server.py");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir / "server.py").c_str(), 0644);
    auto db = db::Database::Open(dir / "tarnel.db").value();
    ASSERT_TRUE(db::Migrate(*db).ok());
    // No handlers are needed: the test never looks at terminal output.
    ssh::SSHService ssh(std::make_shared<ssh::HostKeyStore>(db), nullptr, nullptr);

    struct Case {
        const char* mode;
        const char* readFailure; // where ReadFile stops
    };
    // A broken stat reply stops ReadFile at once in the first two modes. In "bad-data" the stat
    // still works, so the failure comes from the reading that follows.
    const Case cases[] = {{"truncated", "stat /f: "}, {"wrong-type", "stat /f: "}, {"bad-data", "read /f: "}};
    for (const auto& [mode, readFailure] : cases) {
        SCOPED_TRACE(mode);
        // The mode is an argument of the subsystem command, so each case needs a server of its
        // own.
        SshdServer server({.sftpSubsystem = "/usr/bin/python3 " + (dir / "server.py") + " " + mode});
        std::vector<ssh::AuthMethod> auth;
        auth.push_back(ssh::BuildPasswordAuth(SshdServer::password));
        auto id = ssh.Connect("127.0.0.1", server.port(), SshdServer::user, auth, 80, 24).value();
        auto client = SFTPClient::Open(ssh.GetSession(id));
        // Opening must succeed in all modes, or the calls below would not reach the malformed
        // replies.
        ASSERT_TRUE(client.ok()) << client.error().message();
        SFTPService service;
        service.RegisterClient(id, *client);

        auto listed = service.List(id, "/d");
        ASSERT_FALSE(listed.ok());
        EXPECT_EQ(listed.error().message().rfind("read directory /d: ", 0), 0u) << listed.error().message();
        auto read = service.ReadFile(id, "/f");
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message().rfind(readFailure, 0), 0u) << read.error().message();
        service.RemoveClient(id);
        // Disconnects while this round's server is still running; it goes away at the end of the
        // loop body.
        ASSERT_TRUE(ssh.Disconnect(id).ok());
    }
}

// Terminal output at full speed on 32 connections while SFTP requests
// run on the same connections: every byte arrives, in order, and every
// request succeeds.
TEST_F(SFTPServiceTest, ShellOutputAndSftpShareEachConnection)
{
    constexpr int kSessions = 32; // as many as the registry allows
    constexpr int kLines = 30000;
    // The fixture's session counts as the first, so 31 more are opened.
    std::vector<std::string> ids = {id};
    while (static_cast<int>(ids.size()) < kSessions) ids.push_back(connect());
    const std::string payload = randomBytes(1024 * 1024, 7);
    makeFile("payload.bin", payload);
    // Together with payload.bin the folder then has 51 entries, the number the workers check.
    for (int i = 0; i < 50; ++i) makeFile("entry-" + std::to_string(i), "");

    std::string expected;
    // The terminal turns each newline into CR LF. With 138,894 digits and 30,000 line ends, each
    // session should print 198,894 bytes.
    for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\r\n";

    std::vector<std::size_t> starts;
    for (const auto& s : ids) {
        // Remembers how much had been printed before the command, so that earlier output is left
        // out of the comparison.
        starts.push_back(output.text(s).size());
        // The quotes keep the markers apart from the echo of the typed line: that shows S-"begin",
        // and only the command's output contains S-begin.
        ASSERT_TRUE(ssh->Write(s, "echo S-\"begin\"; seq 1 " + std::to_string(kLines) + "; echo S-\"end\"\n").ok());
    }
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (const auto& s : ids) {
        // One thread per session, each with its own copy of the id, so requests on all connections
        // overlap with the output.
        workers.emplace_back([&, s] {
            for (int round = 0; round < 3; ++round) {
                auto listed = service.List(s, root);
                // Failures are counted rather than asserted, since a fatal assertion in a worker
                // would end only that function and not the test. The count is checked after
                // joining.
                if (!listed.ok() || listed->size() != 51) ++failures;
                auto read = service.ReadFile(s, root + "/payload.bin");
                if (!read.ok() || *read != payload) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);

    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        // The end marker is the last thing printed, so once it is there all the lines before it
        // have arrived too.
        ASSERT_TRUE(output.waitFor(ids[i], "S-end\r\n", starts[i]));
        std::string all = output.text(ids[i]).substr(starts[i]);
        auto begin = all.find("S-begin\r\n");
        auto end = all.find("S-end\r\n");
        ASSERT_NE(begin, std::string::npos);
        // 9 is the length of "S-begin" plus CR LF, so this leaves just the numbers between the two
        // markers.
        std::string lines = all.substr(begin + 9, end - begin - 9);
        EXPECT_EQ(lines.size(), expected.size());
        if (lines != expected) {
            // Finds the first differing byte and prints up to 200 bytes starting 40 before it,
            // instead of the nearly 200,000 bytes of both texts.
            std::size_t k = 0;
            while (k < lines.size() && k < expected.size() && lines[k] == expected[k]) ++k;
            ADD_FAILURE() << "differs at byte " << k << ": " << ::testing::PrintToString(lines.substr(k > 40 ? k - 40 : 0, 200));
        }
    }
}

} // namespace
} // namespace tarnel::sftp

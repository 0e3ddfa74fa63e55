// The SSH service against a real OpenSSH server on loopback.

#include "ssh/output_flow.h"
#include "ssh/ssh_service.h"

#include "db/migrate.h"
#include "support/eventually.h"
#include "sftp/sftp_client.h"
#include "support/seq_lines.h"
#include "support/sshd_server.h"
#include "support/tcp_relay.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>

namespace tarnel::ssh {
namespace {

using testing::SshdServer;

// What the service hands to its callbacks, per session.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::string> output;
    std::map<std::string, std::vector<std::string>> cwds;
    std::map<std::string, std::vector<std::string>> closed;
    // Like a page that keeps up, every block is acknowledged as it arrives
    // unless a test withholds them.
    std::function<void(const std::string&, std::size_t)> acknowledge;
    std::atomic<bool> withholdAcks{false};
    // While set, output that holds "boom-now" makes the handler throw, as
    // running out of memory would.
    std::atomic<bool> failing{false};

    OutputHandler outputHandler()
    {
        return [this](const std::string& id, std::string_view bytes) {
            EXPECT_FALSE(bytes.empty());
            if (failing && bytes.find("boom-now") != std::string_view::npos) throw std::bad_alloc();
            {
                std::lock_guard lock(mu);
                output[id].append(bytes);
                cv.notify_all();
            }
            if (!withholdAcks && acknowledge) acknowledge(id, bytes.size());
        };
    }
    CWDHandler cwdHandler()
    {
        return [this](const std::string& id, const std::string& path) {
            std::lock_guard lock(mu);
            cwds[id].push_back(path);
            cv.notify_all();
        };
    }
    ClosedHandler closedHandler()
    {
        return [this](const std::string& id, const std::string& reason) {
            std::lock_guard lock(mu);
            closed[id].push_back(reason);
            cv.notify_all();
        };
    }
    template <typename Pred>
    bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return pred(); });
    }
    std::string text(const std::string& id)
    {
        std::lock_guard lock(mu);
        return output[id];
    }
    // A copy of the directories reported so far, read under the lock.
    std::vector<std::string> cwdsOf(const std::string& id)
    {
        std::lock_guard lock(mu);
        return cwds[id];
    }
    std::size_t size(const std::string& id)
    {
        std::lock_guard lock(mu);
        return output[id].size();
    }
};

std::string homeOf(const std::string& user)
{
    const passwd* pw = ::getpwnam(user.c_str());
    return pw ? pw->pw_dir : "";
}

// Gives a file other contents for one scope, then puts back what was there.
class ScopedFile {
public:
    ScopedFile(std::string path, const std::string& contents) : path_(std::move(path))
    {
        if (::access(path_.c_str(), F_OK) == 0) old_ = testing::readFile(path_);
        write(contents);
    }
    ~ScopedFile()
    {
        if (old_) write(*old_);
        else ::unlink(path_.c_str());
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

private:
    void write(const std::string& contents) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << contents; }

    std::string path_;
    std::optional<std::string> old_;
};

// What may still arrive once a session stops reading: the block the reader
// was handing on (it reads 32 KiB at a time) and the echo it held back.
constexpr std::size_t kReadBlock = 32768 + 4096;

// Checks that out holds the lines 1..n of seq, whole and in order, carriage
// returns aside.
void expectSeq(std::string out, int n)
{
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    auto first = out.find("1\n2\n3\n");
    ASSERT_NE(first, std::string::npos) << out.substr(0, 600);
    std::string expected;
    for (int i = 1; i <= n; ++i) expected += std::to_string(i) + "\n";
    std::string got = out.substr(first, expected.size());
    auto diff = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    auto at = diff.first - got.begin();
    EXPECT_TRUE(diff.first == got.end() && got.size() == expected.size())
        << "differs at " << at << " of " << expected.size() << " (got " << got.size()
        << "): " << ::testing::PrintToString(got.substr(std::max<long>(0, at - 40), 80))
        << " expected " << ::testing::PrintToString(expected.substr(std::max<long>(0, at - 40), 80));
}

class SSHServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SshdServer::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
        db = db::Database::Open(dir / "tarnel.db").value();
        ASSERT_TRUE(db::Migrate(*db).ok());
        hostKeys = std::make_shared<HostKeyStore>(db);
        service = std::make_unique<SSHService>(hostKeys, events.outputHandler(), events.cwdHandler(), events.closedHandler());
        events.acknowledge = [this](const std::string& id, std::size_t n) {
            // Output read just before a Disconnect is acknowledged after it.
            auto st = service->AckOutput(id, static_cast<std::int64_t>(n));
            EXPECT_TRUE(st.ok() || st.error().message().find("not found") != std::string::npos) << st.error().message();
        };
    }

    std::vector<AuthMethod> passwordAuth(const std::string& pw = SshdServer::password)
    {
        std::vector<AuthMethod> m;
        m.push_back(BuildPasswordAuth(pw));
        m.push_back(BuildKeyboardInteractiveAuth(pw));
        return m;
    }

    Result<std::string> connect(const SshdServer& server, std::vector<AuthMethod> auth, int cols = 120, int rows = 40,
        const std::string& user = SshdServer::user)
    {
        return service->Connect("127.0.0.1", server.port(), user, auth, cols, rows);
    }

    // Runs a command in the session and returns what it printed between two markers.
    std::string runCommand(const std::string& id, const std::string& command)
    {
        static int counter = 0;
        std::string mark = "M" + std::to_string(++counter);
        std::size_t before = events.text(id).size();
        EXPECT_TRUE(service->Write(id, "echo " + mark + "-\"begin\"; " + command + "; echo " + mark + "-\"end\"\n").ok());
        std::string begin = mark + "-begin", end = mark + "-end";
        EXPECT_TRUE(events.waitFor([&] { return events.output[id].find(end, before) != std::string::npos; })) << events.text(id);
        std::string all = events.text(id).substr(before);
        auto b = all.find(begin), e = all.find(end);
        if (b == std::string::npos || e == std::string::npos) return {};
        std::string out = all.substr(b + begin.size(), e - b - begin.size());
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        return out;
    }

    int storedKeys(int port)
    {
        return static_cast<int>(db->queryOne("SELECT count(*) FROM host_keys WHERE port = ?", [](db::Statement& s) { return s.int64(0); }, port).value().value());
    }

    testing::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<HostKeyStore> hostKeys;
    Events events;
    std::unique_ptr<SSHService> service;
};

TEST_F(SSHServiceTest, AShellSessionRunsWithThePtySizeAndFollowsResizes)
{
    SshdServer server;
    auto id = connect(server, passwordAuth());
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(runCommand(*id, "stty size").find("40 120"), std::string::npos);
    EXPECT_NE(runCommand(*id, "echo $TERM").find("xterm-256color"), std::string::npos);
    ASSERT_TRUE(service->Resize(*id, 100, 30).ok());
    EXPECT_NE(runCommand(*id, "stty size").find("30 100"), std::string::npos);
    ASSERT_EQ(service->ListSessions().size(), 1u);
    EXPECT_EQ(service->GetSession(*id)->Username, SshdServer::user);
    ASSERT_TRUE(service->Disconnect(*id).ok());
    EXPECT_EQ(service->ListSessions().size(), 0u);
}

TEST_F(SSHServiceTest, TheShellReportsItsDirectoryAfterTheIntegrationLine)
{
    SshdServer server;
    auto id = connect(server, passwordAuth()).value();
    // The integration line goes out at the shell's first prompt; the next
    // prompt then reports the directory.
    ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); })) << events.text(id);
    ASSERT_TRUE(service->Write(id, "cd /tmp\n").ok());
    ASSERT_TRUE(events.waitFor([&] { return events.cwds[id].back() == "/tmp"; })) << events.text(id);
    EXPECT_EQ(service->GetSession(id)->cwdTracker.GetCWD(), "/tmp");
    EXPECT_EQ(events.text(id).find("\x1b]7;"), std::string::npos); // cut out of the terminal stream
    EXPECT_EQ(events.text(id).find("syntax error"), std::string::npos) << events.text(id);
}

// What a test can see of the integration line in the terminal or a history.
void expectNoTrace(const std::string& text)
{
    for (const char* trace : {"__tarnel", "tarnel:ready", "eval '", "PROMPT_COMMAND"})
        EXPECT_EQ(text.find(trace), std::string::npos) << trace << " in " << ::testing::PrintToString(text);
}

// The integration with the user's own hook in place, in bash (the leading
// space no help: HISTCONTROL is empty) and in zsh (sharing its history file,
// where zsh writes the line before running it); and in dash, which has
// neither hooks nor history.
TEST_F(SSHServiceTest, TheIntegrationLeavesNoTraceKeepsTheUsersHookAndFollowsTheFolder)
{
    struct Case {
        const char* name;
        std::string user, shell, rc, rcText;
        std::string historyFile; // "": no history, and no hook of the user's
    };
    const Case cases[] = {
        {"bash", std::string(SshdServer::user) + "-bash", "/bin/bash", ".bashrc",
            "HISTCONTROL=\nHISTFILE=~/.bash_history\nPS1='\\u@\\h:\\w\\$ '\nPROMPT_COMMAND='printf \"<%s>\" user-hook'\n",
            ".bash_history"},
        {"zsh", std::string(SshdServer::user) + "-zsh", "/usr/bin/zsh", ".zshrc",
            "HISTFILE=~/.zsh_history\nHISTSIZE=100\nSAVEHIST=100\nsetopt sharehistory\nPROMPT='%n@%m:%~%# '\n"
            "precmd() { printf '<%s>' user-hook }\n",
            ".zsh_history"},
        {"dash", std::string(SshdServer::user) + "-dash", "/bin/dash", ".profile", "PS1='$ '\n", ""},
    };
    SshdServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (::access(c.shell.c_str(), X_OK) != 0) {
            ADD_FAILURE() << c.shell << " is not installed (scripts/setup.sh installs it)";
            continue;
        }
        auto login = SshdServer::addUser(c.user, c.shell);
        const std::string home = homeOf(c.user);
        ScopedFile rc(home + "/" + c.rc, c.rcText);
        std::optional<ScopedFile> history;
        if (!c.historyFile.empty()) history.emplace(home + "/" + c.historyFile, "echo seeded-entry\n");

        auto id = connect(server, passwordAuth(), 120, 40, c.user).value();
        ASSERT_TRUE(events.waitFor([&] { return events.cwds[id].size() == 1; })) << events.text(id);
        EXPECT_EQ(events.cwdsOf(id)[0], home);
        runCommand(id, "true");
        // The first prompt is drawn over once, by the one after the line.
        std::string start = events.text(id);
        expectNoTrace(start);
        EXPECT_NE(start.find("\r\x1b[J"), std::string::npos) << ::testing::PrintToString(start);

        ASSERT_TRUE(service->Write(id, "cd /tmp\n").ok());
        ASSERT_TRUE(events.waitFor([&] { return events.cwds[id].back() == "/tmp"; })) << events.text(id);
        // A subshell's cd is not the shell's.
        runCommand(id, "(cd /usr)");
        EXPECT_EQ(events.cwdsOf(id).back(), "/tmp");
        if (!c.historyFile.empty()) {
            expectNoTrace(testing::readFile(home + "/" + c.historyFile));
            std::string listed = runCommand(id, "history");
            // The user's hook ran before the prompt that followed the cd.
            EXPECT_NE(events.text(id).find("<user-hook>", start.size()), std::string::npos) << events.text(id);
            EXPECT_NE(listed.find("seeded-entry"), std::string::npos) << listed;
            EXPECT_NE(listed.find("cd /tmp"), std::string::npos) << listed;
            expectNoTrace(listed);
        }
        expectNoTrace(events.text(id));
        EXPECT_TRUE(service->Disconnect(id).ok());
    }
}

// A login shell that is not a POSIX shell (a program that records what it
// reads and shows a prompt the old guess would have typed at) gets nothing.
TEST_F(SSHServiceTest, ALoginShellThatIsNotAPosixShellReceivesNothing)
{
    SshdServer server;
    testing::TempDir bin;
    ::chmod(bin.path().c_str(), 0755);
    const std::string program = bin / "recorder";
    std::ofstream(program) << "#!/usr/bin/python3\n"
                              "import os\n"
                              "os.write(1, b'menu> ')\n"
                              "with open(os.path.expanduser('~/typed.log'), 'ab', buffering=0) as log:\n"
                              "    while data := os.read(0, 4096):\n"
                              "        log.write(data)\n"
                              "        os.write(1, b'menu> ')\n";
    ::chmod(program.c_str(), 0755);
    const std::string user = std::string(SshdServer::user) + "-menu";
    auto login = SshdServer::addUser(user, program);
    const std::string typed = homeOf(user) + "/typed.log";
    ::unlink(typed.c_str());

    auto id = connect(server, passwordAuth(), 120, 40, user).value();
    ASSERT_TRUE(events.waitFor([&] { return events.output[id].find("menu> ") != std::string::npos; })) << events.text(id);
    ASSERT_TRUE(service->Write(id, "hello\n").ok());
    ASSERT_TRUE(testing::eventually([&] { return testing::readFile(typed).find('\n') != std::string::npos; }));
    EXPECT_EQ(testing::readFile(typed), "hello\n");
    EXPECT_TRUE(service->Disconnect(id).ok());
    ::unlink(typed.c_str());
}

// Nothing is typed, and for the setting not even the probe runs, when the
// setting is off or the shell reports its folder by itself (then followed as is).
TEST_F(SSHServiceTest, NothingIsTypedWhenTheSettingIsOffOrTheShellReportsItsFolderItself)
{
    struct Case {
        const char* name;
        bool enabled;
        std::string rcText;
        bool probed, followed;
    };
    const Case cases[] = {
        {"setting off", false, "", false, false},
        {"a shell that reports its folder", true,
            R"(PROMPT_COMMAND='printf "\033]7;file://%s%s\033\\" "$HOSTNAME" "$PWD"')" "\n", true, true},
    };
    // A login of this test's own: it writes the login's .bashrc.
    const std::string user = std::string(SshdServer::user) + "-probe";
    auto login = SshdServer::addUser(user, "/bin/bash");
    const std::string home = homeOf(user);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SshdServer server;
        service->setShellIntegration([enabled = c.enabled] { return enabled; });
        ScopedFile rc(home + "/.bashrc", testing::readFile("/etc/skel/.bashrc") + c.rcText);
        auto id = connect(server, passwordAuth(), 120, 40, user).value();
        EXPECT_EQ(server.log().find("Starting session: command") != std::string::npos, c.probed) << server.log();
        // A shell's own report comes with its first prompt (typing sooner
        // would put the line before the input, as for any shell).
        if (c.followed) {
            ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); })) << events.text(id);
        }
        EXPECT_EQ(runCommand(id, "declare -F | grep -c _tarnel"), "\n0\n");
        ASSERT_TRUE(service->Write(id, "cd /tmp\n").ok());
        if (c.followed) {
            ASSERT_TRUE(events.waitFor([&] { return events.cwds[id].back() == "/tmp"; })) << events.text(id);
        } else {
            runCommand(id, "true");
            EXPECT_TRUE(events.cwdsOf(id).empty());
        }
        EXPECT_TRUE(service->Disconnect(id).ok());
    }
}

TEST_F(SSHServiceTest, EachAuthenticationMethodWorksAndRefusalSaysUnableToAuthenticate)
{
    SshdServer kbdOnly({.passwordAuth = false, .keyboardInteractive = true});
    auto viaKbd = connect(kbdOnly, passwordAuth());
    ASSERT_TRUE(viaKbd.ok()) << viaKbd.error().message();

    SshdServer passwordOnly({.passwordAuth = true, .keyboardInteractive = false});
    std::vector<AuthMethod> onlyPassword;
    onlyPassword.push_back(BuildPasswordAuth(SshdServer::password));
    ASSERT_TRUE(connect(passwordOnly, std::move(onlyPassword)).ok());

    testing::run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "id_ed25519"));
    passwordOnly.authorize(testing::readFile(dir / "id_ed25519.pub"));
    std::vector<AuthMethod> keyOnly;
    keyOnly.push_back(BuildKeyAuth(testing::readFile(dir / "id_ed25519"), "").value());
    auto viaKey = connect(passwordOnly, std::move(keyOnly));
    ASSERT_TRUE(viaKey.ok()) << viaKey.error().message();

    auto refused = connect(passwordOnly, passwordAuth("wrong password"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "ssh dial 127.0.0.1:" + std::to_string(passwordOnly.port()) +
                                             ": unable to authenticate, attempted methods [none password], no supported methods remain");
}

TEST_F(SSHServiceTest, HostKeysAreTrustedOnFirstUseAndAChangedKeyIsRefusedUntilDeleted)
{
    SshdServer server;
    ASSERT_TRUE(connect(server, passwordAuth()).ok());
    EXPECT_EQ(storedKeys(server.port()), 1);
    ASSERT_TRUE(connect(server, passwordAuth()).ok());
    EXPECT_EQ(storedKeys(server.port()), 1);

    server.restart({"ed25519"}); // re-keyed
    auto refused = connect(server, passwordAuth());
    ASSERT_FALSE(refused.ok());
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(refused.error().message(), "ssh dial " + address + ": HOST KEY CHANGED for " + address +
                                             " (type ssh-ed25519). Expected fingerprint does not match. This could indicate a "
                                             "man-in-the-middle attack. Connection refused. If the server was legitimately "
                                             "re-keyed, remove the old key and try again");
    ASSERT_TRUE(hostKeys->Delete("127.0.0.1", server.port()).ok());
    ASSERT_TRUE(connect(server, passwordAuth()).ok());
    EXPECT_EQ(storedKeys(server.port()), 1);
}

// The trust dialogs' stand-in: keeps what it was shown and answers as told.
struct TrustAnswers {
    std::vector<TrustQuestion> asked;
    bool accept = true;

    TrustPolicy policy(HostKeyPolicy p = HostKeyPolicy::Ask)
    {
        TrustPolicy trust;
        trust.policy = [p] { return p; };
        trust.ask = [this](const TrustQuestion& q) -> Result<bool> {
            asked.push_back(q);
            return accept;
        };
        return trust;
    }
};

std::string fingerprintOfFile(const std::string& publicKeyFile)
{
    // "256 SHA256:... comment (ED25519)"
    testing::run("ssh-keygen -lf " + publicKeyFile + " > " + publicKeyFile + ".fp");
    std::string line = testing::readFile(publicKeyFile + ".fp");
    auto start = line.find("SHA256:");
    return line.substr(start, line.find(' ', start) - start);
}

TEST_F(SSHServiceTest, AnUnknownHostIsAskedAboutAndOnlyTheKeyShownIsRemembered)
{
    SshdServer server;
    TrustAnswers answers;
    answers.accept = false;
    service->setTrust(answers.policy());
    auto cancelled = connect(server, passwordAuth());
    ASSERT_FALSE(cancelled.ok());
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(cancelled.error().message(), "ssh dial " + address + ": You did not trust the host key of " + address +
                                               ", so the connection was cancelled");
    EXPECT_EQ(storedKeys(server.port()), 0);

    answers.accept = true;
    ASSERT_TRUE(connect(server, passwordAuth()).ok());
    ASSERT_EQ(answers.asked.size(), 2u);
    const TrustQuestion& shown = answers.asked.back();
    EXPECT_EQ(shown.kind, TrustQuestion::Kind::NewKey);
    EXPECT_EQ(shown.presented.keyType, "ssh-ed25519");
    EXPECT_EQ(shown.presented.port, server.port());
    // What the user saw is the server's key, and exactly that is stored.
    EXPECT_EQ(shown.presented.fingerprint, fingerprintOfFile(server.dir() / "host_ed25519.pub"));
    EXPECT_EQ(hostKeys->GetFingerprint("127.0.0.1", server.port()).value(), shown.presented.fingerprint);

    // Known now: nobody is asked again.
    ASSERT_TRUE(connect(server, passwordAuth()).ok());
    EXPECT_EQ(answers.asked.size(), 2u);

    // With nobody to ask, an unknown host is refused; "accept-new" remembers it at once.
    SshdServer other;
    TrustPolicy nobody;
    nobody.policy = [] { return HostKeyPolicy::Ask; };
    service->setTrust(nobody);
    auto refused = connect(other, passwordAuth());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("is not known yet and there is nobody to ask"), std::string::npos);
    service->setTrust(answers.policy(HostKeyPolicy::AcceptNew));
    ASSERT_TRUE(connect(other, passwordAuth()).ok());
    EXPECT_EQ(answers.asked.size(), 2u);
    EXPECT_EQ(storedKeys(other.port()), 1);
}

TEST_F(SSHServiceTest, AKnownKeyTypeIsAskedForFirstAndAnotherTypeIsAChangedKey)
{
    SshdServer server({.hostKeyTypes = {"ecdsa"}});
    ASSERT_TRUE(connect(server, passwordAuth()).ok());
    server.restart({"ed25519", "ecdsa"});
    // ed25519 would win by default; the stored ecdsa key decides which is
    // checked. The fresh ecdsa key no longer matches, so the check refuses.
    auto checked = connect(server, passwordAuth());
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().message().find("(type ecdsa-sha2-nistp256)"), std::string::npos) << checked.error().message();

    // A server that offers only a type never stored for it is not a new
    // host: refused, both types named, the stored key kept.
    server.restart({"ed25519"});
    auto refused = connect(server, passwordAuth());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("HOST KEY CHANGED for 127.0.0.1:" + std::to_string(server.port()) +
                                              " (type ssh-ed25519, stored ecdsa-sha2-nistp256)"),
        std::string::npos)
        << refused.error().message();
    EXPECT_EQ(hostKeys->knownKeyTypes("127.0.0.1", server.port()), std::vector<std::string>{"ecdsa-sha2-nistp256"});

    // Even under "accept-new" it is asked about, with both keys shown; a no
    // keeps the old key, a yes replaces it.
    TrustAnswers answers;
    answers.accept = false;
    service->setTrust(answers.policy(HostKeyPolicy::AcceptNew));
    ASSERT_FALSE(connect(server, passwordAuth()).ok());
    ASSERT_EQ(answers.asked.size(), 1u);
    EXPECT_EQ(answers.asked[0].kind, TrustQuestion::Kind::ChangedKey);
    ASSERT_EQ(answers.asked[0].pinned.size(), 1u);
    EXPECT_EQ(answers.asked[0].pinned[0].keyType, "ecdsa-sha2-nistp256");
    EXPECT_EQ(answers.asked[0].presented.keyType, "ssh-ed25519");
    EXPECT_EQ(hostKeys->knownKeyTypes("127.0.0.1", server.port()), std::vector<std::string>{"ecdsa-sha2-nistp256"});

    answers.accept = true;
    ASSERT_TRUE(connect(server, passwordAuth()).ok());
    EXPECT_EQ(hostKeys->knownKeyTypes("127.0.0.1", server.port()), std::vector<std::string>{"ssh-ed25519"});
}

TEST_F(SSHServiceTest, KeyboardInteractiveAnswersThePasswordPromptAndAsksTheUserTheRest)
{
    SshdServer server({.passwordAuth = false, .keyboardInteractive = true, .codeModule = TARNEL_TEST_PAM_CODE, .code = "424242"});
    std::vector<LoginQuestion> asked;
    std::string answer = "424242";
    service->setLoginPrompter([&](const LoginQuestion& q) -> Result<std::vector<std::string>> {
        asked.push_back(q);
        if (answer.empty()) return Error("You cancelled the login");
        return std::vector<std::string>{answer};
    });
    auto kbd = [] {
        std::vector<AuthMethod> m;
        m.push_back(BuildKeyboardInteractiveAuth(SshdServer::password));
        return m;
    };
    auto id = connect(server, kbd());
    ASSERT_TRUE(id.ok()) << id.error().message() << server.log();
    // The password prompt never reached the user; the code did, in the
    // server's words, shown as typed since the server echoes it.
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(asked[0].prompts.size(), 1u);
    EXPECT_EQ(asked[0].prompts[0].text, "Verification code: ");
    EXPECT_TRUE(asked[0].prompts[0].echo);
    EXPECT_EQ(asked[0].username, SshdServer::user);

    answer.clear(); // the user cancels the dialog
    auto cancelled = connect(server, kbd());
    ASSERT_FALSE(cancelled.ok());
    EXPECT_NE(cancelled.error().message().find("You cancelled the login"), std::string::npos) << cancelled.error().message();

    service->setLoginPrompter({});
    auto nobody = connect(server, kbd());
    ASSERT_FALSE(nobody.ok());
    EXPECT_NE(nobody.error().message().find("the server asks \"Verification code: \" and there is nobody to answer"),
        std::string::npos)
        << nobody.error().message();
}

TEST_F(SSHServiceTest, UnknownSessionsAreReportedByIdAndASecondDisconnectFails)
{
    const std::pair<Status, const char*> cases[] = {
        {service->Write("nope", "x"), "session nope not found"},
        {service->Resize("nope", 80, 24), "session nope not found"},
        {service->Disconnect("nope"), "session nope not found"},
    };
    for (const auto& [st, message] : cases) {
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), message);
    }
    SshdServer server;
    auto id = connect(server, passwordAuth()).value();
    ASSERT_TRUE(service->Disconnect(id).ok());
    EXPECT_EQ(service->Disconnect(id).error().message(), "session " + id + " not found");
    // A disconnect is an end like any other, reported once.
    EXPECT_EQ(events.closed[id], std::vector<std::string>{"disconnected"});
}

TEST_F(SSHServiceTest, WhenTheShellExitsTheEndIsReportedOnceAndTheSessionStaysListed)
{
    SshdServer server;
    auto id = connect(server, passwordAuth()).value();
    ASSERT_TRUE(service->Write(id, "printf 'last words'; exit\n").ok());
    ASSERT_TRUE(events.waitFor([&] { return !events.closed[id].empty(); }));
    EXPECT_NE(events.text(id).find("last words"), std::string::npos);
    EXPECT_EQ(events.closed[id], std::vector<std::string>{"the remote shell exited"});
    EXPECT_EQ(service->ListSessions().size(), 1u);
    auto write = service->Write(id, "echo again\n");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message(), "write to session " + id + ": the remote shell exited");
    // The page closing the tab is not a second end; the disconnect joins the
    // reader, so nothing is left to report one later.
    EXPECT_TRUE(service->Disconnect(id).ok());
    EXPECT_EQ(events.closed[id], std::vector<std::string>{"the remote shell exited"});
}

TEST_F(SSHServiceTest, AFailureWhileReadingEndsThatSessionOnlyWithAReason)
{
    SshdServer server;
    auto doomed = connect(server, passwordAuth()).value();
    auto other = connect(server, passwordAuth()).value();
    runCommand(doomed, "true");
    events.failing = true;
    ASSERT_TRUE(service->Write(doomed, "echo boom-'now'\n").ok());
    ASSERT_TRUE(events.waitFor([&] { return !events.closed[doomed].empty(); }));
    EXPECT_EQ(events.closed[doomed],
              std::vector<std::string>{"the program failed while reading this session (out of memory)"});
    EXPECT_FALSE(service->Write(doomed, "echo again\n").ok());
    events.failing = false;
    EXPECT_NE(runCommand(other, "echo still here").find("still here"), std::string::npos);
    EXPECT_TRUE(service->Disconnect(doomed).ok());
}

TEST_F(SSHServiceTest, AKilledServerEndsTheSessionAndDisconnectStillCleansUp)
{
    auto server = std::make_unique<SshdServer>();
    auto id = connect(*server, passwordAuth()).value();
    runCommand(id, "true");
    // Every process of that server dies at once: no SSH goodbye, just a closed socket.
    server->kill();
    ASSERT_TRUE(events.waitFor([&] { return !events.closed[id].empty(); }));
    EXPECT_NE(events.closed[id][0].find("connection"), std::string::npos) << events.closed[id][0];
    EXPECT_TRUE(service->Disconnect(id).ok());
}

TEST_F(SSHServiceTest, ANetworkCutHangsNothingAndDisconnectStillCleansUp)
{
    SshdServer server;
    testing::TcpRelay relay(server.port());
    // Whatever waited for the server on the dead link would wait an hour.
    service->setConnectTimeoutSeconds(3600);
    std::vector<AuthMethod> auth = passwordAuth();
    auto id = service->Connect("127.0.0.1", relay.port(), SshdServer::user, auth, 80, 24).value();
    runCommand(id, "true");
    relay.cut();
    // Small writes still fit in the socket buffers; nothing waits for an answer.
    EXPECT_TRUE(service->Write(id, "echo lost\n").ok());
    EXPECT_TRUE(service->Resize(id, 100, 30).ok());
    // The limit only stops a broken run from hanging.
    auto disconnected = std::async(std::launch::async, [&] { return service->Disconnect(id); });
    ASSERT_EQ(disconnected.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "Disconnect waited on the dead link";
    EXPECT_TRUE(disconnected.get().ok());
    EXPECT_TRUE(service->ListSessions().empty());
}

TEST_F(SSHServiceTest, BinaryJunkInTheOutputIsPassedOnAndTheSessionLivesOn)
{
    SshdServer server;
    auto id = connect(server, passwordAuth()).value();
    ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); }));
    ASSERT_TRUE(service->Write(id, "head -c 300000 /dev/urandom; echo; echo JUNK-$((20+3))-END\n").ok());
    ASSERT_TRUE(events.waitFor([&] { return events.output[id].find("JUNK-23-END") != std::string::npos; }));
    EXPECT_NE(runCommand(id, "echo still here").find("still here"), std::string::npos);
}

TEST_F(SSHServiceTest, AServerThatNeverAnswersFailsAfterTheTimeLimit)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0); // a port the kernel picks
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    ::listen(listener, 4); // accepts the TCP connection, never speaks SSH
    service->setConnectTimeoutSeconds(1);
    auto st = service->Connect("127.0.0.1", port, "u", passwordAuth(), 80, 24);
    ::close(listener);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("ssh dial 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << st.error().message();
}

TEST_F(SSHServiceTest, PausedOutputHoldsTheServerBackAndLosesNothing)
{
    SshdServer server;
    auto id = connect(server, passwordAuth()).value();
    // Let the integration line go out first, so its echo is not in the middle.
    ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); }));
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all); // the test user writes there
    const std::string made = dir / "made-while-paused";
    ASSERT_TRUE(service->PauseOutput(id).ok());
    std::size_t before = events.text(id).size();
    // The same 2 MB as one seq, with a mark on the server once a quarter of
    // a MiB has gone to the terminal: far more than may arrive meanwhile.
    ASSERT_TRUE(service->Write(id, testing::seqWithMark(300000, testing::seqLinesFor(256 * 1024), made) +
                                       "; echo SEQ-$((6*7))-DONE\n")
                    .ok());
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(made); }));
    // Only what was already on its way may arrive: a block being handed on.
    EXPECT_LE(events.text(id).size() - before, kReadBlock);
    ASSERT_TRUE(service->ResumeOutput(id).ok());
    ASSERT_TRUE(events.waitFor([&] { return events.output[id].find("SEQ-42-DONE", before) != std::string::npos; },
        std::chrono::seconds(30)));
    expectSeq(events.text(id).substr(before), 300000);
}

// The page acknowledges what it has shown; without acknowledgements a session
// stops reading just past the high mark, and either acknowledging or a view
// starting afresh lets it go on with nothing lost.
TEST_F(SSHServiceTest, UnacknowledgedOutputStallsPastTheHighMarkAndGoesOnWhenReleased)
{
    constexpr std::size_t kMark = OutputFlow::kHighMark;
    constexpr int kLines = 800000; // about 5.5 MB
    struct Case {
        const char* name;
        bool reset; // release by a new view (ViewAttached) rather than by acknowledging
    };
    SshdServer server;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all); // the test user writes there
    for (const Case& c : {Case{"acknowledged", false}, Case{"reset by a new view", true}}) {
        SCOPED_TRACE(c.name);
        auto id = connect(server, passwordAuth()).value();
        ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); }));
        auto session = service->GetSession(id);
        events.withholdAcks = true;
        ASSERT_TRUE(service->ViewAttached(id).ok()); // nothing unacknowledged from here
        std::size_t before = events.size(id);
        // The seq as one, with a mark on the server once 192 KiB past the high
        // mark have gone to the terminal (less than the SSH window it may
        // still send into once the session holds).
        const std::string past = dir / ("past-the-mark-" + std::to_string(c.reset));
        const int markAt = testing::seqLinesFor(kMark + 192 * 1024);
        ASSERT_LT(markAt, kLines);
        ASSERT_TRUE(service->Write(id, testing::seqWithMark(kLines, markAt, past) + "; echo SEQ-$((6*7))-DONE\n").ok());

        // The session holds once past the mark, and reads no further while
        // the server goes on well beyond it.
        ASSERT_TRUE(testing::eventually([&] { return session->unacknowledged() > kMark; }));
        ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(past); }));
        const std::size_t held = session->unacknowledged();
        EXPECT_LE(held, kMark + kReadBlock) << "read on past the mark (plus one block and the echo)";
        EXPECT_EQ(events.text(id).find("SEQ-42-DONE", before), std::string::npos);

        events.withholdAcks = false;
        auto released = c.reset ? service->ViewAttached(id) : service->AckOutput(id, static_cast<std::int64_t>(held));
        ASSERT_TRUE(released.ok());
        ASSERT_TRUE(events.waitFor([&] { return events.output[id].find("SEQ-42-DONE", before) != std::string::npos; },
            std::chrono::seconds(30)));
        expectSeq(events.text(id).substr(before), kLines);
        EXPECT_TRUE(service->Disconnect(id).ok());
    }
}

TEST_F(SSHServiceTest, InputReachesAHeldSessionSoCtrlCStopsAnEndlessCommand)
{
    SshdServer server;
    auto id = connect(server, passwordAuth()).value();
    ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); }));
    events.withholdAcks = true;
    ASSERT_TRUE(service->Write(id, "yes\n").ok());
    // Held: more than the high mark unacknowledged.
    auto session = service->GetSession(id);
    ASSERT_TRUE(testing::eventually([&] { return session->unacknowledged() > OutputFlow::kHighMark; }));
    std::size_t held = events.size(id);
    ASSERT_TRUE(service->Write(id, "\x03").ok());
    ASSERT_TRUE(service->Write(id, "echo AFTER-$((40+2))\n").ok());

    events.withholdAcks = false;
    ASSERT_TRUE(service->ViewAttached(id).ok());
    ASSERT_TRUE(events.waitFor([&] { return events.output[id].find("AFTER-42", held) != std::string::npos; },
        std::chrono::seconds(15)));
    // Only what was already in the pty and the SSH window comes after the interrupt.
    EXPECT_LT(events.size(id) - held, 8u * 1024 * 1024);
}

// A paste into a program that reads nothing fills the channel's window. The
// write waits for the server without holding the session: files, resizes and
// acknowledgements of that session go on meanwhile. It never reports success
// for what did not go: a disconnect or the stall limit ends it, saying how
// much went.
TEST_F(SSHServiceTest, APasteTheServerDoesNotTakeHoldsUpNothingAndFailsSayingHowMuchWent)
{
    constexpr std::size_t kPaste = 10 * 1024 * 1024;
    std::string paste; // comment lines, harmless should the shell ever read them
    while (paste.size() < kPaste) paste += "# " + std::to_string(paste.size()) + " of a paste nobody reads\n";
    paste.resize(kPaste);
    paste.back() = '\n';
    struct Case {
        const char* name;
        long stallSeconds;
        bool disconnect; // ended by Disconnect rather than by the stall limit
        const char* reason;
    };
    const Case cases[] = {
        {"cut short by a disconnect", 120, true, "the session closed before all of its input was sent"},
        {"dropped at the stall limit", 1, false, "the server accepted no input for 1 second"},
    };
    SshdServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->setInputStallSeconds(c.stallSeconds);
        auto id = connect(server, passwordAuth()).value();
        ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); }));
        std::size_t before = events.size(id);
        ASSERT_TRUE(service->Write(id, "echo SLEEPS-$((6*7)); sleep 60\n").ok());
        ASSERT_TRUE(events.waitFor([&] { return events.output[id].find("SLEEPS-42", before) != std::string::npos; }));

        before = events.size(id);
        auto written = std::async(std::launch::async, [&] { return service->Write(id, paste); });
        // The terminal echoes the start of the paste: the write is under way.
        EXPECT_TRUE(events.waitFor([&] { return events.output[id].find("# 0 of a paste", before) != std::string::npos; }))
            << events.text(id).substr(before, 400);
        {
            auto client = sftp::SFTPClient::Open(service->GetSession(id));
            EXPECT_TRUE(client.ok()) << client.error().message();
            if (client.ok()) {
                auto listing = (*client)->ReadDir(".");
                EXPECT_TRUE(listing.ok()) << listing.error().message();
            }
        }
        EXPECT_TRUE(service->Resize(id, 100, 30).ok());
        EXPECT_TRUE(service->AckOutput(id, 0).ok());
        if (c.disconnect) {
            EXPECT_TRUE(service->Disconnect(id).ok());
        }

        Status st = written.get();
        ASSERT_FALSE(st.ok()) << "a paste the server never took was reported as sent";
        std::smatch m;
        const std::string message = st.error().message();
        ASSERT_TRUE(std::regex_match(message, m, std::regex("write to session " + id + ": " + c.reason +
                                                             "; ([0-9]+) of 10485760 bytes were sent, the rest was dropped")))
            << message;
        std::size_t sent = std::stoul(m[1]);
        EXPECT_GT(sent, 0u);
        EXPECT_LT(sent, kPaste);
        if (!c.disconnect) {
            // Only the input was given up on: the session lives on.
            EXPECT_TRUE(service->Resize(id, 120, 40).ok());
            EXPECT_TRUE(service->Disconnect(id).ok());
        }
        EXPECT_EQ(events.closed[id], std::vector<std::string>{"disconnected"});
    }
}

// Input goes on while the output is held: the server's window adjustments
// still come in, though its output is not read.
TEST_F(SSHServiceTest, ALargePasteArrivesWholeAndInOrderEvenWhileTheOutputIsPaused)
{
    constexpr int kLines = 1'000'000; // about 8.9 MB, several windows' worth
    std::string paste;
    for (int i = 1; i <= kLines; ++i) paste += "L " + std::to_string(i) + "\n";
    SshdServer server;
    for (bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "output paused" : "output read");
        auto id = connect(server, passwordAuth()).value();
        ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); }));
        // The remote end counts the lines and those out of place.
        ASSERT_TRUE(service->Write(id, "stty -echo; head -c " + std::to_string(paste.size()) +
                                           " | awk '$2 != NR { bad++ } END { print \"GOT\", NR, \"BAD\", bad + 0 }'; stty echo\n")
                        .ok());
        if (paused) {
            ASSERT_TRUE(service->PauseOutput(id).ok());
        }
        auto written = service->Write(id, paste);
        ASSERT_TRUE(written.ok()) << written.error().message();
        ASSERT_TRUE(service->ResumeOutput(id).ok());
        ASSERT_TRUE(events.waitFor([&] {
            auto bad = events.output[id].find("BAD ");
            return bad != std::string::npos && events.output[id].find('\n', bad) != std::string::npos;
        }, std::chrono::seconds(120))) << events.text(id).substr(0, 600);
        std::string out = events.text(id);
        out = out.substr(out.rfind("GOT ", out.find("BAD ")), 40);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("^GOT ([0-9]+) BAD ([0-9]+)"))) << out;
        EXPECT_EQ(m[1], std::to_string(kLines));
        EXPECT_EQ(m[2], "0");
        EXPECT_TRUE(service->Disconnect(id).ok());
    }
}

TEST_F(SSHServiceTest, WritesFromSeveralThreadsEachArriveInOnePiece)
{
    constexpr int kWriters = 2, kBlocks = 20, kLines = 3000; // a block is ~45 KB, more than one SSH packet
    auto block = [](int writer, int n) {
        std::string s;
        for (int line = 0; line < kLines; ++line)
            s += "w" + std::to_string(writer) + " b" + std::to_string(n) + " l" + std::to_string(line) + "\n";
        return s;
    };
    SshdServer server;
    auto id = connect(server, passwordAuth()).value();
    ASSERT_TRUE(events.waitFor([&] { return !events.cwds[id].empty(); }));
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all); // the test user writes there
    const std::string file = dir / "pasted.txt";
    ASSERT_TRUE(service->Write(id, "stty -echo; cat > " + file + "; echo CAT-$((6*7))-DONE\n").ok());

    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int n = 0; n < kBlocks; ++n)
                if (!service->Write(id, block(w, n)).ok()) ++failed;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed, 0);
    ASSERT_TRUE(service->Write(id, "\x04").ok()); // end of cat's input
    ASSERT_TRUE(events.waitFor([&] { return events.output[id].find("CAT-42-DONE") != std::string::npos; },
        std::chrono::seconds(60)));

    // Cut the file into blocks: each must be one whole write, and each
    // writer's blocks come in the order it wrote them.
    const std::string got = testing::readFile(file);
    std::vector<int> next(kWriters, 0);
    std::size_t at = 0;
    const std::regex head("w([0-9]+) b([0-9]+) l0\n");
    while (at < got.size()) {
        std::smatch m;
        std::string line = got.substr(at, got.find('\n', at) + 1 - at);
        ASSERT_TRUE(std::regex_match(line, m, head)) << "a block starts mid-way at byte " << at << ": " << line;
        int w = std::stoi(m[1]), n = std::stoi(m[2]);
        ASSERT_LT(w, kWriters);
        EXPECT_EQ(n, next[w]) << "writer " << w << "'s blocks out of order";
        std::string expected = block(w, n);
        ASSERT_EQ(got.compare(at, expected.size(), expected), 0) << "block " << n << " of writer " << w << " is cut";
        next[w] = n + 1;
        at += expected.size();
    }
    EXPECT_EQ(next, std::vector<int>(kWriters, kBlocks));
}

} // namespace
} // namespace tarnel::ssh

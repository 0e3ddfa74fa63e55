#pragma once
// A real OpenSSH server on 127.0.0.1 and a port kept for it, for the tests.
// It runs as root (as CI does) with its own host keys, configuration and
// authorized_keys in a temporary folder, and a test user with a password.

#include "support/local_server.h"
#include "support/temp_dir.h"

#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tarnel::testing {

// The password's hash as /etc/shadow keeps it. A fixed salt gives a fixed
// hash, so what is stored can be compared as text.
inline std::string shadowHash(const std::string& password)
{
    std::string out;
    if (std::FILE* p = ::popen(("openssl passwd -6 -salt tarneltest '" + password + "'").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.rfind("$6$", 0) != 0) throw std::runtime_error("openssl passwd failed");
    return out;
}

// The tests' logins are the machine's, shared by every test process on it:
// one process at a time looks at them and changes only what differs
// (useradd, usermod and chpasswd run at once fight over the locks of
// /etc/passwd and /etc/shadow, and of two useradds of one name one fails).
inline void ensureLogin(const std::string& name, const std::string& shell, const std::string& password)
{
    const std::string hash = shadowHash(password);
    FileLock lock("tarnel-test-logins.lock");
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) {
        if (run("useradd -m -s " + shell + " " + name + " >/dev/null 2>&1") != 0) throw std::runtime_error("useradd " + name + " failed");
    } else if (pw->pw_shell != shell) {
        if (run("usermod -s " + shell + " " + name + " >/dev/null 2>&1") != 0) throw std::runtime_error("usermod " + name + " failed");
    }
    const spwd* sp = ::getspnam(name.c_str());
    if (!sp || sp->sp_pwdp != hash) {
        if (run("echo '" + name + ":" + hash + "' | chpasswd -e") != 0) throw std::runtime_error("chpasswd " + name + " failed");
    }
}

struct SshdOptions {
    bool passwordAuth = true;
    bool keyboardInteractive = true;
    std::vector<std::string> hostKeyTypes = {"ed25519"};
    // The command behind the "sftp" subsystem (a stand-in server in tests of
    // broken replies).
    std::string sftpSubsystem = "internal-sftp";
    // A PAM module that asks for a one-time code after the password, and the
    // code it accepts: keyboard-interactive then asks two questions.
    std::string codeModule;
    std::string code;
};

class SshdServer {
public:
    static constexpr const char* user = "tarneltest";
    static constexpr const char* password = "Tarnel-test-pw-1";

    using Options = SshdOptions;

    static bool available() { return ::geteuid() == 0 && ::access("/usr/sbin/sshd", X_OK) == 0; }

    explicit SshdServer(Options options = {}) : options_(std::move(options))
    {
        ensureLogin(user, "/bin/bash", password);
        ::mkdir("/run/sshd", 0755);
        // sshd reads authorized_keys as the test user.
        ::chmod(dir_.path().c_str(), 0755);
        generateHostKeys();
        std::ofstream(dir_ / "authorized_keys").close();
        ::chmod((dir_ / "authorized_keys").c_str(), 0644);
        start(false);
    }
    ~SshdServer()
    {
        stop();
        if (!pamService_.empty()) ::unlink(("/etc/pam.d/" + pamService_).c_str());
    }

    int port() const { return port_.port(); }
    const TempDir& dir() const { return dir_; }

    void authorize(const std::string& publicKeyLine)
    {
        std::ofstream(dir_ / "authorized_keys", std::ios::app) << publicKeyLine << "\n";
    }

    // The same port with fresh host keys (a re-keyed server), or other types.
    void restart(std::vector<std::string> hostKeyTypes)
    {
        stop();
        options_.hostKeyTypes = std::move(hostKeyTypes);
        generateHostKeys();
        start(true);
    }

    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The server and every process it started (each connection's) die at
    // once: its clients see their sockets close, with no SSH goodbye. Other
    // servers' connections, of other tests, live on.
    void kill() { killWithDescendants(pid_); }

    std::string log() const { return readFile(dir_ / "sshd.log"); }

    // A further login with the test password: its name starts with user + "-"
    // (the server lets those in too) and it has the given login shell. Its
    // home is the test's alone while it keeps what this returns: another
    // test process that asks for the same login waits.
    [[nodiscard]] static FileLock addUser(const std::string& name, const std::string& shell)
    {
        FileLock own("tarnel-test-login-" + name + ".lock");
        ensureLogin(name, shell, password);
        return own;
    }

private:
    void generateHostKeys()
    {
        for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
            ::unlink((dir_ / ("host_" + type)).c_str());
            ::unlink((dir_ / ("host_" + type + ".pub")).c_str());
        }
        for (const auto& type : options_.hostKeyTypes)
            if (run("ssh-keygen -q -t " + type + (type == "rsa" ? " -b 2048" : "") + " -N '' -f " + (dir_ / ("host_" + type)) + " >/dev/null") != 0)
                throw std::runtime_error("ssh-keygen failed for " + type);
    }

    // sshd names its PAM service after the program it was started as: a
    // link with its own name gets a PAM stack of its own.
    std::string sshdProgram()
    {
        if (options_.codeModule.empty()) return "/usr/sbin/sshd";
        pamService_ = "tarnel-test-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000);
        std::string link = dir_ / pamService_;
        ::unlink(link.c_str());
        if (::symlink("/usr/sbin/sshd", link.c_str()) != 0) throw std::runtime_error("cannot link sshd");
        std::ofstream("/etc/pam.d/" + pamService_) << "auth required pam_unix.so\n"
                                                    << "auth required " << options_.codeModule << " " << options_.code << "\n"
                                                    << "account required pam_permit.so\nsession required pam_permit.so\n";
        return link;
    }

    // Started on the kept port, and ready once sshd itself listens there.
    // Should another program listen on it all the same (one that binds a
    // port it was not given), the server starts again on another, unless
    // it must keep its port.
    void start(bool samePort)
    {
        const std::string program = sshdProgram();
        for (int attempt = 0;; ++attempt) {
            std::ofstream cfg(dir_ / "sshd_config");
            cfg << "Port " << port() << "\nListenAddress 127.0.0.1\n";
            for (const auto& type : options_.hostKeyTypes) cfg << "HostKey " << (dir_ / ("host_" + type)) << "\n";
            cfg << "PidFile " << (dir_ / "sshd.pid") << "\n"
                << "UsePAM yes\n"
                << "PasswordAuthentication " << (options_.passwordAuth ? "yes" : "no") << "\n"
                << "KbdInteractiveAuthentication " << (options_.keyboardInteractive ? "yes" : "no") << "\n"
                << "PubkeyAuthentication yes\n"
                << "AuthorizedKeysFile " << (dir_ / "authorized_keys") << "\n"
                << "StrictModes no\nPermitRootLogin no\nAllowUsers " << user << " " << user << "-*\n"
                << "Subsystem sftp " << options_.sftpSubsystem << "\nLogLevel VERBOSE\nMaxStartups 100\nMaxSessions 100\n";
            cfg.close();
            std::string cfgPath = dir_ / "sshd_config", logPath = dir_ / "sshd.log";
            std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-D"), const_cast<char*>("-f"),
                cfgPath.data(), const_cast<char*>("-E"), logPath.data(), nullptr};
            if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
                throw std::runtime_error("cannot start sshd");
            if (waitUntilListening(pid_, port())) return;
            stop();
            if (samePort || attempt == 4) break;
            port_ = ReservedPort();
        }
        throw std::runtime_error("sshd did not start: " + log());
    }

    Options options_;
    std::string pamService_; // "" for sshd's own
    TempDir dir_;
    ReservedPort port_;
    pid_t pid_ = -1;
};

} // namespace tarnel::testing

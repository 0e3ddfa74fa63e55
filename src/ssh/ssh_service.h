#pragma once
// Interactive SSH shell sessions with a pseudo-terminal, keyed by session id.

#include "base/error.h"
#include "base/mutex.h"
#include "ssh/auth.h"
#include "ssh/host_key_store.h"
#include "ssh/host_key_trust.h"
#include "ssh/ssh_session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnel::ssh {

using OutputHandler = std::function<void(const std::string& sessionID, std::string_view bytes)>;
using CWDHandler = std::function<void(const std::string& sessionID, const std::string& path)>;
// Told once per session when it ends, whatever the cause: shell exit, lost
// connection, or Disconnect (reason "disconnected").
using ClosedHandler = std::function<void(const std::string& sessionID, const std::string& reason)>;

class SSHService {
public:
    SSHService(std::shared_ptr<HostKeyStore> hostKeys, OutputHandler output, CWDHandler cwd, ClosedHandler closed = {});
    ~SSHService();

    Result<std::string> Connect(const std::string& hostname, int port, const std::string& username,
        const std::vector<AuthMethod>& auth, int cols, int rows);
    // Returns once all of data has gone to the session's channel, or fails
    // saying how much went (SSHSession::write).
    Status Write(const std::string& sessionID, const std::string& data);
    Status Resize(const std::string& sessionID, int cols, int rows);
    Status Disconnect(const std::string& sessionID);
    std::shared_ptr<SSHSession> GetSession(const std::string& sessionID) const;
    std::vector<std::shared_ptr<SSHSession>> ListSessions() const;

    // Output flow control: while paused the session's channel is not read.
    Status PauseOutput(const std::string& sessionID);
    Status ResumeOutput(const std::string& sessionID);
    // The page has shown that many bytes of the session's output. A session
    // stops reading above OutputFlow's high mark of unacknowledged bytes and
    // reads again below its low mark.
    Status AckOutput(const std::string& sessionID, std::int64_t bytes);
    // A view starts showing the session: output the last view never
    // acknowledged is forgotten and a held session reads again, so output
    // that went to a view torn down cannot hold the session for ever.
    Status ViewAttached(const std::string& sessionID);

    // How unknown and changed host keys are decided; without it, unknown
    // keys are remembered and changed ones refused.
    void setTrust(TrustPolicy trust);
    // Answers keyboard-interactive questions the password cannot.
    void setLoginPrompter(LoginPrompter prompter);

    // How long Connect waits for the TCP connection and each handshake step.
    void setConnectTimeoutSeconds(long seconds) { connectTimeout_ = seconds; }
    // Asked on every Connect: whether to set up the shell integration
    // (shell_integration.h). On when never set.
    void setShellIntegration(std::function<bool()> enabled) { shellIntegration_ = std::move(enabled); }
    // How long input may wait for a server that takes none of it before the
    // waiting writes fail (sessions connected afterwards).
    void setInputStallSeconds(long seconds) { inputStall_ = seconds; }

private:
    Status verifyHostKey(ssh_session_struct* session, const std::string& hostname, int port);
    std::string hostKeyPreference(const std::string& hostname, int port) const;
    // Reports the session's end once, whoever sees it first.
    void reportEnd(SSHSession& session, const std::string& reason);

    std::shared_ptr<HostKeyStore> hostKeyStore_;
    OutputHandler outputHandler_;
    CWDHandler cwdHandler_;
    ClosedHandler closedHandler_;
    long connectTimeout_ = 15;
    Mutex questionsMu_; // set once at start; copied out by each Connect
    TrustPolicy trust_ GUARDED_BY(questionsMu_);
    LoginPrompter loginPrompter_ GUARDED_BY(questionsMu_);
    std::function<bool()> shellIntegration_;
    long inputStall_ = SSHSession::kInputStallLimit.count();

    // The map only; released before a session's own lock is taken.
    mutable SharedMutex mu_;
    std::unordered_map<std::string, std::shared_ptr<SSHSession>> sessions_ GUARDED_BY(mu_);
};

} // namespace tarnel::ssh

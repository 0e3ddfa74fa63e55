/*
 * Opens SSH shells and keeps them in a map by session id. Connect takes a connection through key
 * exchange, host key check, login, pty and shell, then hands it to an SSHSession whose reader
 * feeds output, folder changes and the end of the session to the service's handlers. The other
 * calls look the session up by id and pass the request on. The map has its own reader-writer lock,
 * while the trust policy and login prompter sit behind a second one and are copied out before use,
 * so no lock is held while a user is being asked.
 */
#include "ssh/ssh_service.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/uuid.h"
#include "ssh/shell_integration.h"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace tarnel::ssh {
namespace {

// How long the login shell may take to answer the probe: past it, it is not
// taken for a POSIX shell.
constexpr std::chrono::milliseconds kShellProbeLimit{3000};

// What the key exchange asks for when nothing is known about a host: libssh's
// own choice of modern algorithms (no SHA-1 RSA signatures).
constexpr std::string_view defaultHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256";

// A stored key type is not always an algorithm name: an ssh-rsa key can sign with SHA-2, so it is
// asked for under those two names. Other types pass through unchanged.
std::string algorithmsForKeyType(const std::string& type)
{
    if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256";
    return type;
}

// Gives the form OpenSSH prints: the 32 hash bytes become 44 base64 characters, and dropping the
// one padding sign leaves 43 after the prefix. Returns an empty string when the key cannot be
// hashed.
std::string fingerprintOf(ssh_key key)
{
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK) return {};
    std::string b64 = base64Encode(std::span<const std::uint8_t>(hash, len));
    // libssh allocated the hash, so libssh must free it; the base64 text is already a copy.
    ssh_clean_pubkey_hash(&hash);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

// How many rounds of keyboard-interactive questions a login may take before
// it is given up: PAM stacks ask a handful at most.
constexpr int kMaxLoginRounds = 8;

// Ignores case and matches anywhere, so "Bob's Password:" counts and "Verification code:" does
// not.
bool isPasswordPrompt(std::string_view text)
{
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos;
}

// One keyboard-interactive login: the password answers the first lone,
// non-echoing password prompt only; every other question (a one-time code, a
// PIN, a second password round) goes to the user in the server's own words.
int keyboardInteractive(ssh_session s, const AuthMethod& m, LoginQuestion base, const LoginPrompter& prompter, Error& failure)
{
    // With no password to give, it counts as already used, and even a password prompt goes to the
    // user.
    bool passwordUsed = m.secret.empty();
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
        // Rounds 0 to 7 are answered; a ninth request for answers ends the login, so a server
        // cannot keep it going forever.
        if (round == kMaxLoginRounds) {
            failure = Error("the server kept asking questions (" + std::to_string(kMaxLoginRounds) + " rounds); login stopped");
            return SSH_AUTH_ERROR;
        }
        LoginQuestion q = base;
        const char* name = ssh_userauth_kbdint_getname(s);
        const char* instruction = ssh_userauth_kbdint_getinstruction(s);
        q.name = name ? name : "";
        q.instruction = instruction ? instruction : "";
        int n = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < n; ++i) {
            char echo = 0;
            const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
            q.prompts.push_back({text ? text : "", echo != 0});
        }
        if (n == 1 && !passwordUsed && !q.prompts[0].echo && isPasswordPrompt(q.prompts[0].text)) {
            ssh_userauth_kbdint_setanswer(s, 0, m.secret.c_str());
            // A repeated password prompt usually means the first answer was refused, so it goes to
            // the user instead of sending the same password again.
            passwordUsed = true;
        } else if (n > 0) {
            if (!prompter) {
                failure = Error("the server asks \"" + q.prompts[0].text + "\" and there is nobody to answer");
                return SSH_AUTH_ERROR;
            }
            auto answers = prompter(q);
            if (!answers.ok()) {
                failure = answers.error();
                return SSH_AUTH_ERROR;
            }
            for (int i = 0; i < n; ++i) {
                auto at = static_cast<std::size_t>(i);
                // Every prompt gets an answer: if the prompter returns fewer than were asked, the
                // rest are sent empty.
                ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), at < answers->size() ? (*answers)[at].c_str() : "");
            }
            // The answers may be passwords or codes, so their memory is wiped before it is freed;
            // a plain clear could leave the text behind.
            for (auto& a : *answers) OPENSSL_cleanse(a.data(), a.size());
        }
        // Sends the answers and fetches the next round or the verdict. A round without prompts
        // skips both branches above and is simply acknowledged here.
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    return rc;
}

// Tries the methods in the caller's order until one completes the login. A refusal or a partial
// success moves on to the next method, while an error ends the login at once.
Status authenticate(ssh_session s, const std::vector<AuthMethod>& methods, const LoginQuestion& who, const LoginPrompter& prompter)
{
    std::vector<std::string> attempted = {"none"};
    // The "none" request comes first because libssh learns from its refusal which methods the
    // server offers; ssh_userauth_list has nothing to report before it.
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return ok();
    if (rc == SSH_AUTH_ERROR) return Error(ssh_get_error(s));
    for (const AuthMethod& m : methods) {
        // Asked again for each method, since a partial success can change what the server accepts
        // next. Methods it does not offer are skipped and stay out of the attempted list.
        int allowed = ssh_userauth_list(s, nullptr);
        Error failure("");
        switch (m.kind) {
        case AuthMethod::Kind::Password:
            if (!(allowed & SSH_AUTH_METHOD_PASSWORD)) continue;
            rc = ssh_userauth_password(s, nullptr, m.secret.c_str());
            break;
        case AuthMethod::Kind::KeyboardInteractive:
            if (!(allowed & SSH_AUTH_METHOD_INTERACTIVE)) continue;
            rc = keyboardInteractive(s, m, who, prompter, failure);
            // Carries the reason set above, such as the prompter's own error, in place of libssh's
            // last error text.
            if (rc == SSH_AUTH_ERROR && !failure.message().empty()) return failure;
            break;
        case AuthMethod::Kind::PublicKey:
            if (!(allowed & SSH_AUTH_METHOD_PUBLICKEY) || !m.key) continue;
            rc = ssh_userauth_publickey(s, nullptr, m.key.get());
            break;
        }
        // Several methods with the same name, such as two keys, are listed once.
        if (std::find(attempted.begin(), attempted.end(), m.name()) == attempted.end()) attempted.push_back(m.name());
        if (rc == SSH_AUTH_SUCCESS) return ok();
        if (rc == SSH_AUTH_ERROR) return Error(ssh_get_error(s));
    }
    std::string list;
    for (const auto& a : attempted) list += (list.empty() ? "" : " ") + a;
    // The page looks for "unable to authenticate" to fall back to a password prompt.
    return Error("unable to authenticate, attempted methods [" + list + "], no supported methods remain");
}

} // namespace

SSHService::SSHService(std::shared_ptr<HostKeyStore> hostKeys, OutputHandler output, CWDHandler cwd, ClosedHandler closed)
    : hostKeyStore_(std::move(hostKeys)), outputHandler_(std::move(output)), cwdHandler_(std::move(cwd)),
      closedHandler_(std::move(closed))
{
}

SSHService::~SSHService()
{
    std::unordered_map<std::string, std::shared_ptr<SSHSession>> all;
    {
        // The map is emptied under the lock but the sessions are closed outside it, so a handler
        // still running on a reader can take the lock while its session shuts down.
        WriterLock lock(mu_);
        all.swap(sessions_);
    }
    // The process is ending: nobody is left to tell.
    for (auto& [id, s] : all) {
        // Claiming the end first makes a later reportEnd from the reader return without calling
        // closedHandler_.
        s->claimEnd();
        s->close();
    }
}

std::string SSHService::hostKeyPreference(const std::string& hostname, int port) const
{
    // As OpenSSH does: ask first for the key types already trusted for this
    // host, so a known server is checked against its stored key.
    std::vector<std::string> algorithms;
    // Splits a comma-separated list and appends what is not there yet, so the first mention fixes
    // the rank. A stored ssh-rsa key gives rsa-sha2-512, rsa-sha2-256, then ssh-ed25519 and the
    // ecdsa types, with the RSA names not repeated.
    auto add = [&](std::string_view list) {
        std::size_t start = 0;
        while (start <= list.size()) {
            auto comma = list.find(',', start);
            std::string a(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (!a.empty() && std::find(algorithms.begin(), algorithms.end(), a) == algorithms.end()) algorithms.push_back(a);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    };
    for (const auto& type : hostKeyStore_->knownKeyTypes(hostname, port)) add(algorithmsForKeyType(type));
    // The defaults still follow the known types: a server that no longer has its stored key type
    // can finish the key exchange and be judged by verifyHostKey, instead of failing with no
    // common algorithm.
    add(defaultHostKeyAlgorithms);
    std::string out;
    for (const auto& a : algorithms) out += (out.empty() ? "" : ",") + a;
    return out;
}

Status SSHService::verifyHostKey(ssh_session_struct* s, const std::string& hostname, int port)
{
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
        return wrap("host key verification failed", Error(ssh_get_error(s)));
    std::string type = ssh_key_type_to_char(ssh_key_type(key));
    std::string fingerprint = fingerprintOf(key);
    char* raw = nullptr;
    std::string rawKey;
    // The raw key is optional: if the export fails it stays empty, and the verdict rests on type
    // and fingerprint.
    if (ssh_pki_export_pubkey_base64(key, &raw) == SSH_OK && raw) {
        rawKey = raw;
        ssh_string_free_char(raw);
    }
    // All that is needed has been copied into strings, so the key can go before a check that may
    // wait for the user.
    ssh_key_free(key);

    PresentedKey presented{hostname, port, type, fingerprint, rawKey, {}};
    TrustPolicy trust;
    {
        // Works on a copy, so setTrust does not wait for an open question, and a check under way
        // keeps the policy it started with.
        MutexLock lock(questionsMu_);
        trust = trust_;
    }
    return checkPresentedKey(*hostKeyStore_, presented, trust);
}

void SSHService::setTrust(TrustPolicy trust)
{
    MutexLock lock(questionsMu_);
    trust_ = std::move(trust);
}

void SSHService::setLoginPrompter(LoginPrompter prompter)
{
    MutexLock lock(questionsMu_);
    loginPrompter_ = std::move(prompter);
}

// The handles own the session and channel, so every early return frees them, the channel before
// the session because it is declared later. Errors are prefixed with the step that failed.
Result<std::string> SSHService::Connect(const std::string& hostname, int port, const std::string& username,
    const std::vector<AuthMethod>& auth, int cols, int rows)
{
    const std::string address = hostname + ":" + std::to_string(port);
    SessionHandle session(ssh_new());
    if (!session) return wrap("ssh dial " + address, Error("out of memory"));
    long timeout = connectTimeout_;
    int nodelay = 1;
    // Keeps libssh from reading the ssh configuration files, which could otherwise override the
    // options set here.
    bool processConfig = false;
    unsigned int uport = static_cast<unsigned int>(port);
    std::string algorithms = hostKeyPreference(hostname, port);
    ssh_session s = session.get();
    ssh_options_set(s, SSH_OPTIONS_HOST, hostname.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &uport);
    ssh_options_set(s, SSH_OPTIONS_USER, username.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &nodelay);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algorithms.c_str());

    if (ssh_connect(s) != SSH_OK) return wrap("ssh dial " + address, Error(ssh_get_error(s)));
    // Must come before authenticate: no password or other answer goes to a server whose key has
    // not been accepted.
    TRY_STATUS_WRAP(verifyHostKey(s, hostname, port), "ssh dial " + address);
    LoginQuestion who;
    who.hostname = hostname;
    who.port = port;
    who.username = username;
    LoginPrompter prompter;
    {
        MutexLock lock(questionsMu_);
        prompter = loginPrompter_;
    }
    TRY_STATUS_WRAP(authenticate(s, auth, who, prompter), "ssh dial " + address);

    ChannelHandle channel(ssh_channel_new(s));
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) return wrap("new session", Error(ssh_get_error(s)));
    // libssh 0.10 sends the pty request without terminal modes; the
    // server's defaults (echo on) apply.
    if (ssh_channel_request_pty_size(channel.get(), "xterm-256color", cols, rows) != SSH_OK)
        return wrap("request pty", Error(ssh_get_error(s)));
    if (ssh_channel_request_shell(channel.get()) != SSH_OK) return wrap("start shell", Error(ssh_get_error(s)));

    // Only a POSIX login shell gets the integration line. The probe runs on a
    // channel of its own while the shell starts, so nothing is typed at
    // a shell (or a router, a menu) that would take it for input.
    std::string integration;
    // Without a callback the integration is on; with one, it is asked anew for each connection.
    if (!shellIntegration_ || shellIntegration_()) {
        // The probe changes the session's time limit, so it is given the connect timeout to put
        // back.
        std::string shell = probeLoginShell(s, kShellProbeLimit, connectTimeout_);
        log::debug("login shell probed", {{"host", hostname}, {"shell", shell.empty() ? "not a POSIX shell" : shell}});
        if (!shell.empty()) integration = integrationLine();
    }

    // Ownership of both handles passes to the SSHSession here; the session and channel variables
    // are empty from now on.
    auto shared = std::make_shared<SSHSession>(newUUID(), hostname, port, username, std::move(session), std::move(channel));
    shared->setInputStallLimit(std::chrono::seconds(inputStall_));
    const std::string id = shared->ID;
    {
        // Registered before the reader starts, so a handler that looks up the id on the first
        // output finds the session.
        WriterLock lock(mu_);
        sessions_[id] = shared;
    }

    // The handlers run on the session's own reader, which the session joins
    // before it goes: the raw pointer cannot dangle.
    SSHSession* raw = shared.get();
    SSHSession::ReaderHandlers handlers;
    handlers.output = [this, raw](std::string_view block) {
        auto processed = raw->cwdTracker.ProcessOutput(block);
        if (!processed.path.empty() && cwdHandler_) cwdHandler_(raw->ID, processed.path);
        if (!processed.output.empty() && outputHandler_) {
            // Counts the bytes left after the tracker, not those read, because only these reach
            // the page and can be acknowledged.
            raw->outputSent(processed.output.size());
            outputHandler_(raw->ID, processed.output);
        }
    };
    handlers.ended = [this, raw](const std::string& reason) { reportEnd(*raw, reason); };
    // Makes the shell report its directory before every prompt.
    shared->startReader(std::move(handlers), std::move(integration));
    return id;
}

// Both the reader and Disconnect can get here for one session; whoever fails to claim the end logs
// and reports nothing. The map is left alone, so a session that ended by itself stays listed until
// Disconnect removes it.
void SSHService::reportEnd(SSHSession& session, const std::string& reason)
{
    if (!session.claimEnd()) return;
    log::info("ssh session ended", {{"sessionID", session.ID}, {"reason", reason}});
    if (closedHandler_) closedHandler_(session.ID, reason);
}

Status SSHService::Write(const std::string& sessionID, const std::string& data)
{
    auto s = GetSession(sessionID);
    if (!s) return Error("session " + sessionID + " not found");
    return s->write(data);
}

Status SSHService::Resize(const std::string& sessionID, int cols, int rows)
{
    auto s = GetSession(sessionID);
    if (!s) return Error("session " + sessionID + " not found");
    return s->resize(cols, rows);
}

// Removing the entry under the lock decides between two simultaneous calls: one gets the session,
// the other "not found". Reporting and closing happen after the lock is released, so other
// sessions are not held up.
Status SSHService::Disconnect(const std::string& sessionID)
{
    std::shared_ptr<SSHSession> s;
    {
        WriterLock lock(mu_);
        auto it = sessions_.find(sessionID);
        if (it == sessions_.end()) return Error("session " + sessionID + " not found");
        s = std::move(it->second);
        sessions_.erase(it);
    }
    // Told before the connection goes, so what rides on it (SFTP) closes first.
    reportEnd(*s, "disconnected");
    s->close();
    return ok();
}

// The returned pointer shares ownership, so a session removed by Disconnect in the meantime stays
// valid for the caller. An unknown id gives null.
std::shared_ptr<SSHSession> SSHService::GetSession(const std::string& sessionID) const
{
    ReaderLock lock(mu_);
    auto it = sessions_.find(sessionID);
    return it == sessions_.end() ? nullptr : it->second;
}

// A snapshot in no particular order; sessions in it may end while the caller goes through them.
std::vector<std::shared_ptr<SSHSession>> SSHService::ListSessions() const
{
    ReaderLock lock(mu_);
    std::vector<std::shared_ptr<SSHSession>> out;
    out.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) out.push_back(s);
    return out;
}

Status SSHService::PauseOutput(const std::string& sessionID)
{
    auto s = GetSession(sessionID);
    if (!s) return Error("session " + sessionID + " not found");
    s->setPaused(true);
    return ok();
}

Status SSHService::ResumeOutput(const std::string& sessionID)
{
    auto s = GetSession(sessionID);
    if (!s) return Error("session " + sessionID + " not found");
    s->setPaused(false);
    return ok();
}

Status SSHService::AckOutput(const std::string& sessionID, std::int64_t bytes)
{
    // Cast to an unsigned size, -1 would become the largest possible count.
    if (bytes < 0) return Error("acknowledge " + std::to_string(bytes) + " bytes: not a byte count");
    auto s = GetSession(sessionID);
    if (!s) return Error("session " + sessionID + " not found");
    s->acknowledge(static_cast<std::size_t>(bytes));
    return ok();
}

Status SSHService::ViewAttached(const std::string& sessionID)
{
    auto s = GetSession(sessionID);
    if (!s) return Error("session " + sessionID + " not found");
    s->restartFlow();
    return ok();
}

} // namespace tarnel::ssh

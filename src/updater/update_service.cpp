/*
 * Finds a newer release, downloads its package and gives it to the package tool. CheckForUpdate
 * fills an UpdateInfo from the feed; DownloadUpdate takes such a record, repeats the checks,
 * streams the package to a .part file while hashing it and renames it once the digest matches. The
 * final path goes into verified_ with its digest and size, and ApplyUpdate accepts only paths
 * found there, so a download must come first in the same process. mu_ guards that map, while two
 * atomics let CancelDownload reach a running transfer and keep a second one out.
 */
#include "updater/update_service.h"

#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "updater/release_signature.h"
#include "updater/version.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::updater {

void to_json(nlohmann::json& j, const UpdateInfo& info)
{
    j = nlohmann::json{
        {"available", info.Available},
        {"currentVersion", info.CurrentVer},
        {"latestVersion", info.LatestVer},
        {"downloadUrl", info.DownloadURL},
        {"sha256", info.SHA256},
        {"size", info.Size},
        {"signature", info.Signature},
        {"installable", info.Installable},
        {"advice", info.Advice},
    };
}

// A missing key takes the default given here, so a record without "installable" counts as
// installable. A key that is present with the wrong type makes value() throw.
void from_json(const nlohmann::json& j, UpdateInfo& info)
{
    info.Available = j.value("available", false);
    info.CurrentVer = j.value("currentVersion", "");
    info.LatestVer = j.value("latestVersion", "");
    info.DownloadURL = j.value("downloadUrl", "");
    info.SHA256 = j.value("sha256", "");
    info.Size = j.value("size", std::uint64_t{0});
    info.Signature = j.value("signature", "");
    info.Installable = j.value("installable", true);
    info.Advice = j.value("advice", "");
}

void to_json(nlohmann::json& j, const ApplyOutcome& outcome)
{
    j = nlohmann::json{{"installed", outcome.Installed}, {"message", outcome.Message}};
}

namespace {

std::string trimV(std::string_view v)
{
    if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
    return std::string(v);
}

std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Accepts both letter cases, so a digest that passes here must still go through lower() before it
// is compared with the output of hexEncode.
bool isHexDigest(const std::string& s)
{
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// start() must succeed before update() is called. hex() finalises the context, so it can be called
// once, after the last block.
struct DigestCtx {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    bool start() { return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
    void update(std::string_view b) { EVP_DigestUpdate(ctx.get(), b.data(), b.size()); }
    std::string hex()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx.get(), out, &len);
        return hexEncode(std::span<const std::uint8_t>(out, len));
    }
};

Status writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        // write may take fewer bytes than asked. Dropping just the n bytes written makes the next
        // round continue at the first unwritten one.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

// The SHA-256 and size of what fd holds, read from its start.
Result<std::pair<std::string, std::uint64_t>> digestOf(int fd)
{
    DigestCtx d;
    if (!d.start()) return Error("cannot start SHA-256");
    std::uint64_t size = 0;
    char buf[64 * 1024];
    for (off_t at = 0;;) {
        // pread reads at the offset kept in at, so the descriptor's own position neither matters
        // nor moves.
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::strerror(errno));
        }
        if (n == 0) break;
        d.update(std::string_view(buf, static_cast<std::size_t>(n)));
        at += n;
        size += static_cast<std::uint64_t>(n);
    }
    return std::make_pair(d.hex(), size);
}

} // namespace

UpdateService::UpdateService(UpdateOptions options) : opt_(std::move(options)) {}

std::string UpdateService::CurrentVersion() const { return opt_.currentVersion; }

bool UpdateService::SignatureRequired() const { return !opt_.publicKey.empty(); }

int UpdateService::CompareVersions(std::string a, std::string b) const { return updater::CompareVersions(a, b); }

std::string UpdateService::packageFileName(const std::string& version) { return "tarnel_" + version + "_amd64.deb"; }

bool UpdateService::installable() const { return sameFile(opt_.runningBinary, opt_.installedBinary); }

std::string UpdateService::advice(const std::string& version) const
{
    return fmt::format("This copy of Tarnel was not installed from its package ({} is not {}), so it cannot update "
                       "itself. Install {} from the release page with your package manager, or build the new "
                       "version from source.",
                       opt_.runningBinary == "/proc/self/exe" ? "the running program" : opt_.runningBinary,
                       opt_.installedBinary, version.empty() ? "the new package" : packageFileName(version));
}

std::vector<std::string> UpdateService::authHeaders(const std::string& url) const
{
    std::string token = fs::env("GIT_TOKEN");
    if (token.empty()) return {};
    // Only toward the feed's own server: a download address elsewhere never sees it.
    std::string feed = originOf(opt_.baseURL);
    // Without the empty test, two addresses that both give an empty origin would compare equal and
    // the token would be sent.
    if (feed.empty() || originOf(url) != feed) return {};
    return {"Authorization: token " + token};
}

Result<nlohmann::json> UpdateService::fetchVersionJSON(const std::string& tag) const
{
    std::string url = fmt::format("{}/api/packages/{}/generic/{}/{}/version.json", opt_.baseURL, opt_.owner, opt_.pkg, tag);
    FetchLimits limits = opt_.limits;
    // A total of zero means that none was configured; a small document then gets 30 seconds.
    if (limits.total.count() == 0) limits.total = std::chrono::seconds(30);
    auto res = TRY(fetch({url, authHeaders(url), limits}, opt_.maxDocument));
    if (res.status != 200) return Error(fmt::format("status {}", res.status));
    // With exceptions turned off, a parse error gives a discarded value, which the next line turns
    // into an Error.
    auto doc = nlohmann::json::parse(res.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("version.json is not a JSON object");
    return doc;
}

// The text is rebuilt from the record, with the file name derived from the version: LatestVer
// 1.3.0 gives "file=tarnel_1.3.0_amd64.deb". The download address is not part of it; the signed
// size and digest tie the signature to the package's bytes, wherever they come from.
Status UpdateService::checkSignature(const UpdateInfo& info) const
{
    if (!SignatureRequired()) return ok();
    if (info.Signature.empty()) return Error("the release carries no signature");
    // Size 0 stands for "not given", and the signed text needs the real size.
    if (info.Size == 0) return Error("the release does not state its size");
    auto text = canonicalReleaseText(info.LatestVer, packageFileName(info.LatestVer), info.Size, info.SHA256);
    return verifyReleaseSignature(opt_.publicKey, info.Signature, text);
}

// A status other than 200, a missing tag or a release that is not newer gives a normal result with
// Available false. A failed fetch, an undecodable answer, an unusable version or a refused
// signature gives an Error.
Result<UpdateInfo> UpdateService::CheckForUpdate()
{
    UpdateInfo info;
    info.CurrentVer = opt_.currentVersion;
    if (opt_.baseURL.empty()) return Error("this build has no update feed configured");
    std::string url = fmt::format("{}/api/v1/repos/{}/{}/releases/latest", opt_.baseURL, opt_.owner, opt_.pkg);
    log::info("checking for updates", {{"url", url}});

    FetchLimits limits = opt_.limits;
    if (limits.total.count() == 0) limits.total = std::chrono::seconds(30);
    // The release list is public: it never carries the token.
    auto res = TRY_WRAP(fetch({url, {}, limits}, opt_.maxDocument), "fetch latest release");
    log::info("release API response", {{"status", res.status}, {"bodyLen", res.body.size()}});
    if (res.status != 200) {
        log::info("no releases found", {{"status", res.status}});
        return info;
    }
    auto release = nlohmann::json::parse(res.body, nullptr, false);
    if (release.is_discarded() || !release.is_object()) return Error("decode release: the answer is not a JSON object");
    std::string tag;
    if (auto it = release.find("tag_name"); it != release.end()) {
        if (!it->is_string()) return Error("decode release: tag_name is not a text");
        tag = it->get<std::string>();
    }
    if (tag.empty()) {
        log::info("release has no tag");
        return info;
    }
    info.LatestVer = trimV(tag);
    log::info("latest release", {{"tag", tag}, {"version", info.LatestVer}, {"current", opt_.currentVersion}});
    // Only -1 means the release is newer. With 1.3.0 running, a release 1.3.0 compares as 0 and
    // 1.2.9 as 1, and both end here.
    if (updater::CompareVersions(opt_.currentVersion, info.LatestVer) != -1) {
        log::info("already up to date", {{"current", opt_.currentVersion}, {"latest", info.LatestVer}});
        return info;
    }
    // The tag is this text with at most one "v" in front, so the check covers the tag in the
    // addresses below as well as the package file name.
    if (!isSafeVersion(info.LatestVer)) return Error(fmt::format("the release's version {} cannot name a package", info.LatestVer));

    auto doc = fetchVersionJSON(tag);
    // Not fatal by itself. With a signing key, checkSignature then fails on the empty signature;
    // without one, the update is still reported, but DownloadUpdate refuses it for want of a
    // digest.
    if (!doc.ok()) log::warn("could not fetch version.json", {{"error", doc.error()}});
    info.Available = true;
    if (doc.ok()) {
        const auto& d = *doc;
        // A key that is missing or holds something other than a string reads as "", the same as
        // not given.
        auto text = [&](const char* key) {
            auto it = d.find(key);
            return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        info.SHA256 = text("sha256");
        if (auto u = text("downloadUrl"); !u.empty()) info.DownloadURL = u;
        info.Signature = text("signature");
        // A negative, fractional or quoted size is not taken, and Size stays 0.
        if (auto it = d.find("size"); it != d.end() && it->is_number_unsigned()) info.Size = it->get<std::uint64_t>();
    }
    // The folder is the tag as published while the file name uses the trimmed version: tag v1.3.0
    // gives ".../v1.3.0/tarnel_1.3.0_amd64.deb".
    if (info.DownloadURL.empty())
        info.DownloadURL = fmt::format("{}/api/packages/{}/generic/{}/{}/{}", opt_.baseURL, opt_.owner, opt_.pkg, tag,
                                       packageFileName(info.LatestVer));
    if (auto st = checkSignature(info); !st.ok()) {
        log::warn("update signature refused", {{"version", info.LatestVer}, {"error", st.error()}});
        return wrap(fmt::format("the update to {} was refused", info.LatestVer), std::move(st).error());
    }
    info.Installable = installable();
    if (!info.Installable) info.Advice = advice(info.LatestVer);
    log::info("update available", {{"current", opt_.currentVersion}, {"latest", info.LatestVer}});
    return info;
}

Status UpdateService::preparePrivateDir() const
{
    if (opt_.downloadDir.empty()) return Error("no download folder");
    TRY_STATUS(fs::makeDirs(opt_.downloadDir, 0700));
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test even when it points to a folder.
    if (::lstat(opt_.downloadDir.c_str(), &st) != 0) return Error(opt_.downloadDir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return Error(opt_.downloadDir + " is not a folder");
    if (st.st_uid != ::geteuid()) return Error(opt_.downloadDir + " belongs to another user");
    // A folder that was already there may have a wider mode: 0755 & 077 is 055, so it is narrowed
    // to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(opt_.downloadDir.c_str(), 0700) != 0)
        return Error(opt_.downloadDir + " is open to other users and cannot be narrowed");
    return ok();
}

void UpdateService::progress(std::uint64_t received, std::uint64_t total, int& lastPercent,
                             std::uint64_t& lastReport) const
{
    if (!opt_.emit) return;
    // One event per percent (or per MiB when the length is unknown), plus the last.
    bool done = total > 0 && received >= total;
    if (total > 0) {
        // With 2000 bytes expected, 1000 and 1010 received both give 50, so the second call sends
        // nothing. The caller starts lastPercent at -1, which lets 0 percent be reported.
        int percent = static_cast<int>(received * 100 / total);
        if (percent == lastPercent && !done) return;
        lastPercent = percent;
    } else if (received - lastReport < (1u << 20)) {
        return;
    }
    lastReport = received;
    opt_.emit("update:progress", nlohmann::json{{"received", received}, {"total", total}}.dump());
}

Result<std::string> UpdateService::DownloadUpdate(UpdateInfo info)
{
    if (info.DownloadURL.empty()) return Error("no download URL");
    if (info.SHA256.empty())
        return Error("no SHA-256 digest was published for this release, so it is not downloaded");
    if (!isHexDigest(info.SHA256)) return Error(fmt::format("the published SHA-256 digest {} is malformed", info.SHA256));
    if (!isSafeVersion(info.LatestVer)) return Error(fmt::format("version {} cannot name a package", info.LatestVer));
    // A valid signature shows who released a package, not that it is newer, so the order of
    // versions is tested here too.
    if (updater::CompareVersions(opt_.currentVersion, info.LatestVer) != -1)
        return Error(fmt::format("version {} is not newer than the running {}; it is not installed", info.LatestVer,
                                 opt_.currentVersion));
    // The record came back through the page: check it again before any byte.
    if (auto st = checkSignature(info); !st.ok())
        return wrap(fmt::format("the update to {} was refused", info.LatestVer), std::move(st).error());

    // exchange returns the previous value, so of two calls at once just one gets past. Done is
    // created after this test; otherwise a refused call would clear the flag of the download still
    // running.
    if (downloading_.exchange(true)) return Error("an update is already being downloaded");
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{downloading_};
    // Cleared only once this call owns the download, so a refused second call cannot undo a cancel
    // meant for the first.
    cancel_ = false;

    TRY_STATUS_WRAP(preparePrivateDir(), "create temp file");
    const std::string path = fs::join(opt_.downloadDir, packageFileName(info.LatestVer));
    const std::string part = path + ".part";
    {
        // A path handed out before names the old file no longer.
        MutexLock lock(mu_);
        verified_.erase(path);
    }

    log::info("downloading update", {{"url", info.DownloadURL}});
    int fd = -1;
    // Holds fd by reference because the file is opened later, in onStatus. It is destroyed before
    // Done, so the .part file is gone before another download may start and use the same name.
    struct Cleanup {
        int& fd;
        const std::string& part;
        bool keep = false;
        ~Cleanup()
        {
            if (fd >= 0) ::close(fd);
            if (!keep) ::unlink(part.c_str());
        }
    } cleanup{fd, part};

    DigestCtx digest;
    if (!digest.start()) return Error("cannot start SHA-256");
    // onStatus can only answer true or false, so the callbacks leave the cause of a local failure
    // here for the code after the transfer.
    std::optional<Error> createFailure, writeFailure;
    std::uint64_t received = 0;
    int lastPercent = -1;
    std::uint64_t lastReport = 0;

    StreamCallbacks cb;
    cb.onStatus = [&](long status) {
        if (status != 200) return false;
        ::unlink(part.c_str());
        // O_EXCL makes open fail if anything already has this name, so the bytes go into a newly
        // created file. That is why a leftover .part is removed first.
        fd = ::open(part.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            createFailure = Error(part + ": " + std::strerror(errno));
            return false;
        }
        return true;
    };
    cb.onData = [&](std::string_view block) -> Status {
        // Tested before writing, so no more than the announced size reaches the disk: with Size
        // 1000 and 900 received, a block of 200 is refused whole.
        if (info.Size > 0 && received + block.size() > info.Size)
            return Error(fmt::format("the server sent more than the {} bytes announced", info.Size));
        if (auto st = writeAll(fd, block); !st.ok()) {
            writeFailure = st.error();
            return std::move(st).error();
        }
        // Hashes the same blocks in the same order as they were written, so the package need not
        // be read again after the transfer.
        digest.update(block);
        received += block.size();
        return ok();
    };
    cb.onProgress = [&](std::uint64_t now, std::uint64_t total) {
        // The size in the record takes precedence over the total reported by the transfer.
        progress(now, info.Size > 0 ? info.Size : total, lastPercent, lastReport);
        return !cancel_.load();
    };

    // Passes the connect and stall limits but not the configured total.
    auto status = fetchStream({info.DownloadURL, authHeaders(info.DownloadURL), {opt_.limits.connect, opt_.limits.stall, {}}}, cb);
    // The stored causes are looked at first, since they name the local step that ended the
    // transfer.
    if (createFailure) return wrap("create temp file", *createFailure);
    if (writeFailure) return wrap("write installer", *writeFailure);
    if (!status.ok()) return wrap("download installer", std::move(status).error());
    if (*status != 200) return Error(fmt::format("unexpected status {} downloading installer", *status));
    if (fd < 0) return wrap("create temp file", Error("no file was created"));
    // onData has already stopped an excess, so this catches a transfer that ended short.
    if (info.Size > 0 && received != info.Size)
        return wrap("download installer", Error(fmt::format("received {} of the {} bytes announced", received, info.Size)));

    std::string hash = digest.hex();
    if (lower(info.SHA256) != hash) return Error(fmt::format("SHA256 mismatch: expected {}, got {}", info.SHA256, hash));
    log::info("SHA256 verified", {{"hash", hash}});

    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for a half-written package.
    if (::fsync(fd) != 0) return wrap("write installer", Error(std::strerror(errno)));
    ::close(fd);
    // Keeps Cleanup from closing the same number again, which another thread may have been given
    // by then.
    fd = -1;
    if (::rename(part.c_str(), path.c_str()) != 0) return wrap("write installer", Error(std::strerror(errno)));
    // Set only after the rename worked; on the earlier returns Cleanup still removes the .part
    // file.
    cleanup.keep = true;
    {
        MutexLock lock(mu_);
        verified_[path] = Verified{hash, received};
    }
    log::info("update downloaded", {{"path", path}});
    return path;
}

// Does not wait: the transfer sees the flag at its next onProgress call.
void UpdateService::CancelDownload() { cancel_ = true; }

Result<ApplyOutcome> UpdateService::ApplyUpdate(std::string path)
{
    log::info("applying update", {{"installer", path}});
    Verified expected;
    {
        MutexLock lock(mu_);
        auto it = verified_.find(path);
        if (it == verified_.end()) {
            log::warn("update refused", {{"installer", path}, {"reason", "not downloaded by this program"}});
            return Error(fmt::format("{} was not downloaded and verified by Tarnel; it is not installed", path));
        }
        // Copied so that mu_ is free during the hashing and the installer's run. refuse() below
        // takes the lock itself and must not be called with it held.
        expected = it->second;
    }
    if (!installable()) return Error(advice(""));

    // The folder is the user's alone, so nobody else can swap the file
    // between this check and the package tool reading it.
    TRY_STATUS_WRAP(preparePrivateDir(), "check download folder");
    // Also forgets the path, so after a refusal the package must be downloaded again, even if the
    // file is put back as it was.
    auto refuse = [&](const std::string& why) -> Error {
        log::warn("update refused", {{"installer", path}, {"reason", why}});
        MutexLock lock(mu_);
        verified_.erase(path);
        return Error(fmt::format("{} changed since it was verified ({}); it is not installed", path, why));
    };
    // A symbolic link in the file's place makes open fail. The checks that follow use this one
    // descriptor, so owner, mode and digest are those of the same file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat st {};
    // 022 is write access for group and others: 0600 and 0644 pass, 0664 leaves 020 and is
    // refused.
    bool plain = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
    auto now = digestOf(fd);
    ::close(fd);
    if (!plain) return refuse("it is no longer a private file of this user");
    if (!now.ok()) return refuse(now.error().message());
    if (now->second != expected.size || now->first != expected.sha256) return refuse("its SHA-256 differs");

    auto command = installCommand(path, opt_.tools);
    if (!command.ok()) return wrap("launch installer", std::move(command).error());
    auto exit = opt_.run(*command);
    if (!exit.ok()) return wrap("launch installer", std::move(exit).error());
    if (!command->wait) {
        log::info("update handed to the software installer", {{"installer", path}});
        return ApplyOutcome{false, "The update was opened in the software installer. Once it is installed, restart "
                                   "Tarnel to use the new version."};
    }
    // pkexec: 126 when the person dismissed the password dialog, 127 when not authorised.
    if (*exit == 126 || *exit == 127) return Error("install update: the installation was cancelled or not authorised");
    // An error here or above keeps the entry in verified_, so the same path can be applied again
    // without a new download.
    if (*exit != 0) return Error(fmt::format("install update: apt-get exited with status {}", *exit));
    log::info("update installed", {{"installer", path}});
    return ApplyOutcome{true, "The update is installed. Restart Tarnel to use the new version."};
}

Status UpdateService::Restart()
{
    if (!installable()) return Error("this copy of Tarnel was not installed from its package");
    // Not waited for, so success means that the program was started, not that it is running well.
    auto started = opt_.run(Command{{opt_.installedBinary}, false});
    if (!started.ok()) return wrap("restart", std::move(started).error());
    log::info("restarting after update", {{"program", opt_.installedBinary}});
    return ok();
}

} // namespace tarnel::updater

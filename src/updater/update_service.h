#pragma once
// New releases: asks the release feed (a Gitea server's release list and
// generic package registry) for the latest version, downloads the Debian
// package into a private folder while checking its SHA-256 (and, when the
// build holds an update signing key, the release's signature first), and
// hands a package it verified to the system's package tool.

#include "base/error.h"
#include "base/mutex.h"
#include "updater/http_fetch.h"
#include "updater/package_install.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace tarnel::updater {

// What a check returns and the page hands back to DownloadUpdate.
struct UpdateInfo {
    bool Available = false;
    std::string CurrentVer;
    std::string LatestVer;   // without a leading "v"; "" when no release or tag was found
    std::string DownloadURL; // set only when an update is available
    std::string SHA256;      // from version.json
    std::uint64_t Size = 0;  // from version.json; 0 when not given
    std::string Signature;   // from version.json; Base64
    // False when this copy was not installed from the package: it cannot
    // replace itself, and Advice says how to update instead.
    bool Installable = true;
    std::string Advice;
};
void to_json(nlohmann::json& j, const UpdateInfo& info);
void from_json(const nlohmann::json& j, UpdateInfo& info);

// What ApplyUpdate did.
struct ApplyOutcome {
    bool Installed = false;  // the package tool reported success: a restart runs the new version
    std::string Message;     // a sentence for the person
};
void to_json(nlohmann::json& j, const ApplyOutcome& outcome);

struct UpdateOptions {
    std::string currentVersion; // without a leading "v"
    std::string baseURL;        // scheme and host, no trailing slash; "" when the build has no feed
    std::string owner;
    std::string pkg = "tarnel";
    // Base64 of the 32 raw bytes of the Ed25519 key that signs releases;
    // "" checks downloads by their published digest only.
    std::string publicKey;
    // Where packages are downloaded: made 0700 and kept the user's alone.
    std::string downloadDir;
    FetchLimits limits;
    // Feed documents are small; a feed that sends more is not one.
    std::size_t maxDocument = 1 << 20;
    // Events for the page ("update:progress"); may be empty.
    std::function<void(std::string name, std::string value)> emit;
    CommandRunner run = runCommand;
    InstallTools tools;
    // The program the package installs, and the one running now.
    std::string installedBinary = "/usr/bin/tarnel";
    std::string runningBinary = "/proc/self/exe";
};

class UpdateService {
public:
    explicit UpdateService(UpdateOptions options);

    std::string CurrentVersion() const;
    // True when releases must carry a valid signature (the build holds a key);
    // false means downloads are checked by their published digest only.
    bool SignatureRequired() const;
    Result<UpdateInfo> CheckForUpdate();
    // Downloads and verifies the package; returns its path.
    Result<std::string> DownloadUpdate(UpdateInfo info) EXCLUDES(mu_);
    // Stops a running download (which then fails and leaves no file).
    void CancelDownload();
    // Installs a package that DownloadUpdate returned, if it is unchanged.
    Result<ApplyOutcome> ApplyUpdate(std::string path) EXCLUDES(mu_);
    // Starts the installed program anew; the page then quits this one.
    Status Restart();
    int CompareVersions(std::string a, std::string b) const;

    // The package file of a version: tarnel_<version>_amd64.deb.
    static std::string packageFileName(const std::string& version);

private:
    bool installable() const;
    std::string advice(const std::string& version) const;
    std::vector<std::string> authHeaders(const std::string& url) const;
    Result<nlohmann::json> fetchVersionJSON(const std::string& tag) const;
    // The release's signature over its canonical text, when one is required.
    Status checkSignature(const UpdateInfo& info) const;
    Status preparePrivateDir() const;
    void progress(std::uint64_t received, std::uint64_t total, int& lastPercent, std::uint64_t& lastReport) const;

    struct Verified {
        std::string sha256; // lower case
        std::uint64_t size = 0;
    };

    const UpdateOptions opt_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> downloading_{false};
    Mutex mu_;
    // Packages this process downloaded and verified, by the path it returned.
    std::map<std::string, Verified> verified_ GUARDED_BY(mu_);
};

} // namespace tarnel::updater

// The update service against a stand-in feed on loopback (real HTTP through
// libcurl), with the package tool replaced by a recorder.

#include "updater/update_service.h"

#include "base/encoding.h"
#include "base/log.h"
#include "support/temp_dir.h"
#include "updater/feed_server.h"
#include "updater/release_signature.h"
#include "updater/version.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace tarnel::updater {
namespace {

using testing::FeedServer;
using testing::ScopedEnv;
using testing::TempDir;
using nlohmann::json;

// Hashes the whole string in one call. Tests use it both to publish a digest and to predict the
// one the service will name in its log and error texts.
std::string sha256Hex(const std::string& data)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    return hexEncode(std::span<const std::uint8_t>(d, sizeof d));
}

// Bytes that look like nothing in particular.
std::string packageBytes(std::size_t n)
{
    // The same n gives the same bytes each time. i * 131 alone would repeat every 256 bytes, so a
    // block of 8192 written twice or out of order could go unseen; i / 7 breaks that period. Byte
    // 0 is 0, while byte 8192 is (0 + 1170) & 0xff = 146.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// An Ed25519 key pair for signing releases in the tests.
struct SigningKey {
    // Makes a new random pair for each object, so two objects in one test stand for two unrelated
    // signers. The object owns the key and frees it in its destructor.
    SigningKey()
    {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~SigningKey() { EVP_PKEY_free(key); }
    std::string publicBase64() const
    {
        // A raw Ed25519 public key is 32 bytes. len goes in as the room available and comes back
        // as the bytes written, and only those are encoded.
        unsigned char raw[32];
        std::size_t len = sizeof raw;
        EVP_PKEY_get_raw_public_key(key, raw, &len);
        return base64Encode(std::span<const std::uint8_t>(raw, len));
    }
    std::string sign(const std::string& text) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 does its own hashing, so no digest is named here, and the text has to be signed
        // in one EVP_DigestSign call instead of in pieces.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return base64Encode(std::span<const std::uint8_t>(sig, len));
    }
    // Has to start as null: EVP_PKEY_keygen allocates a key object only when the pointer it is
    // given is null.
    EVP_PKEY* key = nullptr;
};

// Gives each test its own feed, download directory, log file and recorders. The usual path is
// publish, then a service built from options, then CheckForUpdate, DownloadUpdate with the record
// it returned, and ApplyUpdate with the path that came back. The service's callbacks write to
// events and ran, which the test reads afterwards.
class UpdateFeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
    }
    void TearDown() override
    {
        // The log must let go of the file before it is closed, or a later message would be written
        // to a closed stream.
        log::setOutput(nullptr);
        std::fclose(logFile);
    }
    std::string logText() { return testing::readFile(dir / "log.txt"); }

    // Builds settings that keep a service inside the test: it asks the loopback feed, writes below
    // dir and starts no process. The callbacks capture this, so a service made from them must not
    // outlive the fixture. Tests change single fields of the result before they construct the
    // service.
    UpdateOptions options(const std::string& current = "1.2.0")
    {
        UpdateOptions o;
        o.currentVersion = current;
        o.baseURL = feed.base();
        o.owner = "team";
        o.downloadDir = downloads;
        o.limits.connect = std::chrono::seconds(5);
        // Takes the lock because progress may be reported from a thread other than the one reading
        // events.
        o.emit = [this](std::string name, std::string value) {
            std::lock_guard lock(mu);
            events.emplace_back(std::move(name), std::move(value));
        };
        // Records the command and reports exitStatus in place of a real exit code, so a test
        // chooses the outcome of the next ApplyUpdate by setting that field beforehand.
        o.run = [this](const Command& c) -> Result<int> {
            std::lock_guard lock(mu);
            ran.push_back(c);
            return exitStatus;
        };
        // The tool must exist to be chosen; the recorder stands in for running it.
        o.tools.pkexec = "/bin/true";
        o.tools.aptGet = "/usr/bin/apt-get";
        o.tools.opener = "/bin/true";
        // This process counts as the installed program.
        o.installedBinary = "/proc/self/exe";
        return o;
    }

    static std::string latestPath() { return "/api/v1/repos/team/tarnel/releases/latest"; }
    static std::string packageDir(const std::string& tag) { return "/api/packages/team/generic/tarnel/" + tag; }
    static std::string versionPath(const std::string& tag) { return packageDir(tag) + "/version.json"; }
    // Tag and version are separate because the directory keeps the tag as published and the file
    // name does not: "v1.3.0" and "1.3.0" give a path ending in /v1.3.0/tarnel_1.3.0_amd64.deb.
    static std::string packagePath(const std::string& tag, const std::string& version)
    {
        return packageDir(tag) + "/tarnel_" + version + "_amd64.deb";
    }

    // Publishes a release: the latest tag, its version.json (with extra
    // members) and the package.
    void publish(const std::string& tag, const std::string& bytes, json extra = json::object())
    {
        // Strips one leading v only: "v1.3.0" becomes "1.3.0", and "1.3.0-rc1" stays as it is.
        std::string version = tag[0] == 'v' ? tag.substr(1) : tag;
        feed.setJSON(latestPath(), json{{"tag_name", tag}}.dump());
        json doc{{"version", version}, {"sha256", sha256Hex(bytes)}, {"size", bytes.size()}};
        // update overwrites members that exist already, so a case can announce a wrong sha256
        // while the package itself keeps the given bytes. It can also add members such as
        // signature or downloadUrl.
        doc.update(extra);
        feed.setJSON(versionPath(tag), doc.dump());
        FeedServer::Route pkg;
        pkg.body = bytes;
        pkg.contentType = "application/vnd.debian.binary-package";
        // Setting a path again replaces its route. A later publish therefore moves the latest tag,
        // and a test that wants a broken answer must set it after calling publish.
        feed.set(packagePath(tag, version), pkg);
    }

    std::vector<std::string> filesInDownloads()
    {
        std::vector<std::string> out;
        std::error_code ec;
        // With the error code overload a missing directory gives an empty list instead of an
        // exception, so an empty result means no files, whether or not the directory was ever
        // created.
        for (const auto& e : std::filesystem::directory_iterator(downloads, ec)) out.push_back(e.path().filename());
        return out;
    }

    FeedServer feed;
    TempDir dir;
    // Initialised from dir, so it has to be declared after it.
    std::string downloads = dir / "updates";
    std::FILE* logFile = nullptr;
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<Command> ran;
    // What the recorder returns for each command; 0 counts as success.
    int exitStatus = 0;
};

TEST(UpdateVersions, CompareReadsThreeNumericParts)
{
    struct Case {
        const char *a, *b;
        int want;
    } cases[] = {
        {"1.2.0", "1.10.0", -1},  // numbers, not text
        {"v1.2.3", "1.2.3", 0},
        {"1.3.0", "1.3.0-rc1", 0}, // the suffix makes the patch part 0 ... against 1.3.0
        {"1.3.1", "1.3.1-rc1", 1}, // ... so an rc of a patch release reads lower
        {"1.2", "1.2.0", 0},
        {"1.2.3.4", "1.2.0", 0},
        {"2.0.0", "1.99.99", 1},
        {"x.y", "0.0.0", 0},
        {"", "0.0.1", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateSignature, CanonicalTextIsFiveLinesWithLowerCaseDigest)
{
    // The signature covers these exact bytes, the final line feed included, so a change of label,
    // order or line ending would invalidate signatures already made. The digest is lowered first,
    // so 64 times "A" and 64 times "a" yield the same text.
    EXPECT_EQ(canonicalReleaseText("1.3.0", "tarnel_1.3.0_amd64.deb", 1234, std::string(64, 'A')),
              "tarnel-release-v1\nversion=1.3.0\nfile=tarnel_1.3.0_amd64.deb\nsize=1234\nsha256=" +
                  std::string(64, 'a') + "\n");
}

TEST_F(UpdateFeedTest, CheckComparesTheLatestTagWithTheRunningVersion)
{
    struct Case {
        const char* current;
        const char* tag;
        bool available;
        const char* latest;
    } cases[] = {
        {"1.2.0", "v1.10.0", true, "1.10.0"},
        {"1.2.3", "v1.2.3", false, "1.2.3"},
        {"1.3.0", "v1.2.9", false, "1.2.9"},
        {"1.3.0", "1.3.0-rc1", false, "1.3.0-rc1"},
    };
    // Each round replaces the latest tag and builds a new service, as the running version is fixed
    // by the options. The last row is not offered because "1.3.0-rc1" compares equal to 1.3.0, and
    // an update has to be strictly newer.
    for (const auto& c : cases) {
        publish(c.tag, "pkg");
        UpdateService svc(options(c.current));
        auto info = svc.CheckForUpdate();
        ASSERT_TRUE(info.ok()) << c.tag << ": " << info.error().message();
        EXPECT_EQ(info->Available, c.available) << c.tag;
        EXPECT_EQ(info->LatestVer, c.latest) << c.tag;
        EXPECT_EQ(info->CurrentVer, c.current);
        // Without an update the record names the latest version but holds no address to download
        // from.
        if (!c.available) {
            EXPECT_TRUE(info->DownloadURL.empty()) << c.tag;
        }
    }
    // The log gathers the messages of the whole loop; this one belongs to the second row.
    EXPECT_NE(logText().find("msg=\"already up to date\" current=1.2.3 latest=1.2.3"), std::string::npos) << logText();
}

TEST_F(UpdateFeedTest, NoReleaseIsNotAnError)
{
    // Nothing published: the release endpoint answers 404.
    UpdateService svc(options());
    // A 404 from the release endpoint is read as a feed without releases, so the result is a
    // success with nothing available and an empty latest version.
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_FALSE(info->Available);
    EXPECT_EQ(info->LatestVer, "");
    EXPECT_NE(logText().find("msg=\"no releases found\" status=404"), std::string::npos);
}

TEST_F(UpdateFeedTest, NoFeedIsAnError)
{
    auto o = options();
    o.baseURL = "http://127.0.0.1:1"; // nothing listens there
    UpdateService svc(o);
    auto info = svc.CheckForUpdate();
    ASSERT_FALSE(info.ok());
    // rfind with position 0 tests for a prefix. The rest of the message describes the connection
    // failure and is left open here.
    EXPECT_EQ(info.error().message().rfind("fetch latest release: ", 0), 0u) << info.error().message();
}

TEST_F(UpdateFeedTest, MissingVersionJsonOffersTheDefaultPackageButNoDownload)
{
    publish("v2.0.1", "pkg");
    // Comes after publish to replace the version.json it set; the package stays in place, so it
    // could be fetched if the service tried.
    feed.setJSON(versionPath("v2.0.1"), "{}", 404);
    UpdateService svc(options());
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok()) << info.error().message();
    // The tag alone decides whether an update is available; version.json only adds the digest and
    // the other details.
    EXPECT_TRUE(info->Available);
    EXPECT_EQ(info->SHA256, "");
    // The address keeps the tag as published; the file name has no "v".
    EXPECT_EQ(info->DownloadURL, feed.base() + packagePath("v2.0.1", "2.0.1"));
    EXPECT_NE(logText().find("could not fetch version.json"), std::string::npos);

    auto path = svc.DownloadUpdate(*info);
    // Without a digest there is nothing to verify the package against, so the download is refused
    // before the package is requested.
    ASSERT_FALSE(path.ok());
    EXPECT_NE(path.error().message().find("no SHA-256 digest"), std::string::npos) << path.error().message();
    EXPECT_FALSE(feed.requested(packagePath("v2.0.1", "2.0.1")));
}

TEST_F(UpdateFeedTest, DownloadsAndVerifiesAnUpperCaseDigest)
{
    std::string bytes = packageBytes(300 * 1024);
    std::string upper = sha256Hex(bytes);
    // toupper needs a value in the range of unsigned char, hence the inner cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    publish("v1.3.0", bytes, {{"sha256", upper}});
    UpdateService svc(options());
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok()) << info.error().message();
    // The check passes the digest on as published. Case is ignored only when it is compared, and
    // the log line below shows the computed digest in lower case.
    EXPECT_EQ(info->SHA256, upper);
    EXPECT_EQ(info->Size, bytes.size());

    auto path = svc.DownloadUpdate(*info);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(*path, downloads + "/tarnel_1.3.0_amd64.deb");
    EXPECT_EQ(testing::readFile(*path), bytes);
    // The directory must be open to its owner alone (0700), so that other users cannot swap or add
    // files there. The mask keeps just the nine permission bits.
    EXPECT_EQ(std::filesystem::status(downloads).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Exactly one entry also proves that no partial file is left beside the finished package.
    EXPECT_EQ(filesInDownloads(), std::vector<std::string>{"tarnel_1.3.0_amd64.deb"});
    EXPECT_NE(logText().find("msg=\"SHA256 verified\" hash=" + sha256Hex(bytes)), std::string::npos);
}

TEST_F(UpdateFeedTest, WrongDigestFailsAndLeavesNoFile)
{
    std::string bytes = packageBytes(10000);
    // A well-formed digest of other data, so the failure comes from comparing digests and not from
    // the format of the value.
    std::string wrong = sha256Hex("something else");
    publish("v1.3.0", bytes, {{"sha256", wrong}});
    UpdateService svc(options());
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    auto path = svc.DownloadUpdate(*info);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "SHA256 mismatch: expected " + wrong + ", got " + sha256Hex(bytes));
    EXPECT_TRUE(filesInDownloads().empty());
}

TEST_F(UpdateFeedTest, FailedDownloadsLeaveNoFile)
{
    // Every case keeps the announced size of 9000 and changes only what the package address
    // answers: an error status, 5 bytes, or one byte too many. The size messages show that a wrong
    // length is reported before the digest is considered.
    struct Case {
        const char* name;
        FeedServer::Route route;
        const char* error;
    } cases[] = {
        {"missing package", {.status = 404, .body = "gone"}, "unexpected status 404 downloading installer"},
        {"shorter than announced", {.body = "short"}, "download installer: received 5 of the 9000 bytes announced"},
        {"longer than announced", {.body = packageBytes(9001)}, "download installer: the server sent more than the 9000 bytes announced"},
    };
    for (const auto& c : cases) {
        std::string bytes = packageBytes(9000);
        publish("v1.3.0", bytes);
        // Has to follow publish, which would otherwise put the intact package back.
        feed.set(packagePath("v1.3.0", "1.3.0"), c.route);
        UpdateService svc(options());
        auto info = svc.CheckForUpdate();
        ASSERT_TRUE(info.ok()) << c.name;
        auto path = svc.DownloadUpdate(*info);
        ASSERT_FALSE(path.ok()) << c.name;
        EXPECT_EQ(path.error().message(), c.error) << c.name;
        EXPECT_TRUE(filesInDownloads().empty()) << c.name;
    }
}

TEST_F(UpdateFeedTest, StalledServerIsCutOffAndLeavesNoFile)
{
    std::string bytes = packageBytes(200 * 1024);
    publish("v1.3.0", bytes);
    FeedServer::Route pkg;
    pkg.body = bytes;
    pkg.block = 16 * 1024;
    // Four blocks of 16 KiB arrive, then the connection stays open in silence with 136 KiB
    // outstanding. Only a limit on the time without data can end this download, since the server
    // neither closes nor fails.
    pkg.stallAfter = 64 * 1024;
    feed.set(packagePath("v1.3.0", "1.3.0"), pkg);
    auto o = options();
    o.limits.stall = std::chrono::seconds(1);
    UpdateService svc(o);
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    auto path = svc.DownloadUpdate(*info);
    // Wakes the feed's handler, which would otherwise hold on for up to a minute. It stands before
    // the assertions so that it runs even when one of them ends the test.
    feed.release();
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "download installer: no data received for 1 s");
    EXPECT_TRUE(filesInDownloads().empty());
}

TEST_F(UpdateFeedTest, SlowButSteadyDownloadIsNotCutOffAndReportsProgress)
{
    // About 3 s in all, a block every 150 ms: longer than the 1 s stall limit,
    // never silent for that long.
    std::string bytes = packageBytes(20 * 8192);
    publish("v1.3.0", bytes);
    FeedServer::Route pkg;
    pkg.body = bytes;
    pkg.block = 8192;
    pkg.pause = std::chrono::milliseconds(150);
    feed.set(packagePath("v1.3.0", "1.3.0"), pkg);
    auto o = options();
    o.limits.stall = std::chrono::seconds(1);
    UpdateService svc(o);
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    auto path = svc.DownloadUpdate(*info);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(testing::readFile(*path), bytes);

    std::lock_guard lock(mu);
    // Twenty blocks are sent, but reads may join several of them, so the test asks for at least
    // half as many events and not for an exact count.
    ASSERT_GE(events.size(), 10u);
    std::uint64_t last = 0;
    for (const auto& [name, value] : events) {
        EXPECT_EQ(name, "update:progress");
        auto p = json::parse(value);
        EXPECT_EQ(p["total"], bytes.size());
        // last starts at 0, so the first event must already report received bytes, and no later
        // one may repeat or fall behind the one before it.
        EXPECT_GT(p["received"].get<std::uint64_t>(), last);
        last = p["received"];
    }
    // The final event has to reach the full size, or a progress bar would stop short of its end.
    EXPECT_EQ(last, bytes.size());
}

TEST_F(UpdateFeedTest, CancelledDownloadLeavesNoFile)
{
    std::string bytes = packageBytes(40 * 8192);
    publish("v1.3.0", bytes);
    FeedServer::Route pkg;
    pkg.body = bytes;
    pkg.block = 8192;
    pkg.pause = std::chrono::milliseconds(20);
    feed.set(packagePath("v1.3.0", "1.3.0"), pkg);
    auto o = options();
    // The callback needs the service, yet the service is built from the options that hold the
    // callback. The pointer breaks that circle; it is set before the download starts, which is
    // when progress is first reported.
    UpdateService* self = nullptr;
    // The person presses Cancel once the first progress shows.
    o.emit = [&self](std::string, std::string) { self->CancelDownload(); };
    UpdateService svc(o);
    self = &svc;
    // The blocks need about 0.8 s in all (40 times 20 ms), which leaves time for a cancel at the
    // first progress to take effect. The cancel is called from inside the progress callback, so
    // CancelDownload must not wait for the download to finish.
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    auto path = svc.DownloadUpdate(*info);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "download installer: download cancelled");
    EXPECT_TRUE(filesInDownloads().empty());
}

TEST_F(UpdateFeedTest, TokenGoesOnlyToTheFeedsOwnHost)
{
    // Set before the service is built and restored when the test ends.
    ScopedEnv token("GIT_TOKEN", "s3cret");
    std::string bytes = packageBytes(1000);
    publish("v1.3.0", bytes);
    UpdateService svc(options());
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    ASSERT_TRUE(svc.DownloadUpdate(*info).ok());
    // The lookup of the latest release goes out without the token; version.json and the package
    // are asked for with it.
    EXPECT_EQ(feed.authorizationOf(latestPath()), "");
    EXPECT_EQ(feed.authorizationOf(versionPath("v1.3.0")), "token s3cret");
    EXPECT_EQ(feed.authorizationOf(packagePath("v1.3.0", "1.3.0")), "token s3cret");

    // A package published on another host is fetched without it.
    FeedServer::Route elsewhere;
    elsewhere.body = bytes;
    feed.set("/mirror/tarnel_1.4.0_amd64.deb", elsewhere);
    // downloadUrl in version.json takes the place of the default package address. localhost
    // reaches the same feed on the same port, so the feed can record the request, but the host
    // name differs from the one in baseURL.
    publish("v1.4.0", bytes, {{"downloadUrl", feed.otherHost() + "/mirror/tarnel_1.4.0_amd64.deb"}});
    info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    auto path = svc.DownloadUpdate(*info);
    ASSERT_TRUE(path.ok()) << path.error().message();
    // An empty string means the request came without the header; a path that was never asked for
    // would give "<not requested>" and fail here.
    EXPECT_EQ(feed.authorizationOf("/mirror/tarnel_1.4.0_amd64.deb"), "");
}

TEST_F(UpdateFeedTest, DownloadRefusesWhatIsNotNewer)
{
    std::string bytes = packageBytes(1000);
    publish("v1.3.0", bytes);
    UpdateService svc(options("1.3.0"));
    // The record comes back from the page, which may have changed it.
    UpdateInfo info;
    // Filled in by hand with a valid address and digest, so the version is the only ground for
    // refusal.
    info.Available = true;
    info.DownloadURL = feed.base() + packagePath("v1.3.0", "1.3.0");
    info.SHA256 = sha256Hex(bytes);
    // The same version, an older one, a suffixed one that compares equal to 1.3.0, one that would
    // climb out of the download directory if it became part of a file name, and none at all.
    for (const char* version : {"1.3.0", "1.2.9", "1.3.0-rc9", "../../1.4.0", ""}) {
        info.LatestVer = version;
        auto path = svc.DownloadUpdate(info);
        EXPECT_FALSE(path.ok()) << version;
    }
    // Shows that the version is checked before any request is made or file written.
    EXPECT_FALSE(feed.requested(packagePath("v1.3.0", "1.3.0")));
    EXPECT_TRUE(filesInDownloads().empty());
}

TEST_F(UpdateFeedTest, SignedReleaseIsDownloaded)
{
    SigningKey key;
    std::string bytes = packageBytes(5000);
    // Must be the same text the service rebuilds from the release: the version without its v, the
    // default file name, the size and the digest.
    std::string text = canonicalReleaseText("1.3.0", "tarnel_1.3.0_amd64.deb", bytes.size(), sha256Hex(bytes));
    publish("v1.3.0", bytes, {{"signature", key.sign(text)}});
    auto o = options();
    o.publicKey = key.publicBase64();
    UpdateService svc(o);
    // Setting a public key is what makes a signature compulsory.
    EXPECT_TRUE(svc.SignatureRequired());
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok()) << info.error().message();
    auto path = svc.DownloadUpdate(*info);
    ASSERT_TRUE(path.ok()) << path.error().message();

    // The same signature does not cover another digest, even one the page
    // sends with a package of its own choosing.
    std::string other = packageBytes(5001);
    FeedServer::Route evil;
    evil.body = other;
    feed.set("/evil.deb", evil);
    info->DownloadURL = feed.base() + "/evil.deb";
    // The record still carries the signature made for 5000 bytes. The text rebuilt from the
    // changed record has size 5001 and another digest, so the signature no longer fits, and the
    // refusal comes before the address is requested.
    info->SHA256 = sha256Hex(other);
    info->Size = other.size();
    auto refused = svc.DownloadUpdate(*info);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "the update to 1.3.0 was refused: the release signature does not match the update signing key");
    EXPECT_FALSE(feed.requested("/evil.deb"));
}

TEST_F(UpdateFeedTest, ForgedOrMissingSignatureRefusesTheUpdate)
{
    // Only the public half of trusted reaches the service; forger signs the right text with the
    // wrong key.
    SigningKey trusted, forger;
    std::string bytes = packageBytes(5000);
    std::string text = canonicalReleaseText("1.3.0", "tarnel_1.3.0_amd64.deb", bytes.size(), sha256Hex(bytes));
    // The second case is signed by the right key but for 1.2.1. It fails because the version and
    // file name are part of the signed text, so an old signature cannot be reused to pass a
    // package off as a newer release.
    struct Case {
        const char* name;
        json extra;
        const char* error;
    } cases[] = {
        {"forged", {{"signature", forger.sign(text)}},
         "the update to 1.3.0 was refused: the release signature does not match the update signing key"},
        {"for another version",
         {{"signature", trusted.sign(canonicalReleaseText("1.2.1", "tarnel_1.2.1_amd64.deb", bytes.size(), sha256Hex(bytes)))}},
         "the update to 1.3.0 was refused: the release signature does not match the update signing key"},
        {"missing", json::object(), "the update to 1.3.0 was refused: the release carries no signature"},
        {"not Base64", {{"signature", "%%%"}}, "the update to 1.3.0 was refused: the release signature is malformed"},
    };
    for (const auto& c : cases) {
        publish("v1.3.0", bytes, c.extra);
        auto o = options();
        o.publicKey = trusted.publicBase64();
        UpdateService svc(o);
        auto info = svc.CheckForUpdate();
        // The refusal comes from the check itself, so the caller never receives a record it could
        // pass to DownloadUpdate.
        ASSERT_FALSE(info.ok()) << c.name;
        EXPECT_EQ(info.error().message(), c.error) << c.name;
    }
    EXPECT_FALSE(feed.requested(packagePath("v1.3.0", "1.3.0")));
}

// What a command prints, or "" when it fails.
std::string output(const std::string& command)
{
    // The command runs through the shell and only its standard output is collected. An empty
    // result can also mean that it succeeded without printing, so callers treat empty as failure.
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the command and returns its wait status, which is 0 only after a normal
    // exit with code 0. Output read before a failure is dropped.
    return ::pclose(p) == 0 ? out : std::string();
}

TEST_F(UpdateFeedTest, TheReleaseScriptSignsWhatTheProgramChecks)
{
    const std::string script = std::string(TARNEL_SOURCE_DIR) + "/scripts/sign-release.sh";
    // Writes the new private key to the given file and prints the matching public key, which is
    // what the options expect. The test needs bash and the source tree at run time.
    std::string publicKey = output("bash " + script + " --new-key " + (dir / "release-key.pem"));
    ASSERT_FALSE(publicKey.empty());
    // Relies on the check above, since pop_back on an empty string is undefined.
    publicKey.pop_back(); // the line feed
    std::string bytes = packageBytes(7000);
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the script reads it.
    std::ofstream(dir / "tarnel_1.3.0_amd64.deb", std::ios::binary) << bytes;
    std::string doc = output("bash " + script + " " + (dir / "release-key.pem") + " " + (dir / "tarnel_1.3.0_amd64.deb"));
    ASSERT_FALSE(doc.empty());
    auto signedDoc = json::parse(doc);

    // The script's members overwrite those publish would fill in, so the service judges the
    // document as the script printed it. A success shows that both sides build the same canonical
    // text.
    publish("v1.3.0", bytes, signedDoc);
    auto o = options();
    o.publicKey = publicKey;
    UpdateService svc(o);
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok()) << info.error().message();
    auto path = svc.DownloadUpdate(*info);
    ASSERT_TRUE(path.ok()) << path.error().message();
}

TEST_F(UpdateFeedTest, ApplyHandsTheVerifiedPackageToPkexecAndAptGet)
{
    std::string bytes = packageBytes(3000);
    publish("v1.3.0", bytes);
    UpdateService svc(options());
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->Installable);
    auto path = svc.DownloadUpdate(*info);
    ASSERT_TRUE(path.ok());

    auto outcome = svc.ApplyUpdate(*path);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_TRUE(outcome->Installed);
    ASSERT_EQ(ran.size(), 1u);
    // The package tool runs under pkexec because installing needs root rights; "/bin/true" is the
    // path given for pkexec in options. --yes is needed as nobody can answer a question from
    // apt-get.
    EXPECT_EQ(ran[0].argv, (std::vector<std::string>{"/bin/true", "/usr/bin/apt-get", "install", "--yes", *path}));
    // Waiting is what makes the exit status available, and that status decides between installed
    // and failed.
    EXPECT_TRUE(ran[0].wait);
    EXPECT_NE(logText().find("msg=\"applying update\" installer=" + *path), std::string::npos);

    // Refused consent and a failing apt-get are failures, not installs.
    exitStatus = 126;
    // pkexec exits with 126 when its authorisation dialog is dismissed. The same path can be
    // applied again, since a failed installation does not use up the verification.
    auto cancelled = svc.ApplyUpdate(*path);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().message(), "install update: the installation was cancelled or not authorised");
    exitStatus = 100;
    // Any status that is not pkexec's own is put down to apt-get and named in the message.
    auto failed = svc.ApplyUpdate(*path);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "install update: apt-get exited with status 100");

    // Restart starts the installed program.
    exitStatus = 0;
    ASSERT_TRUE(svc.Restart().ok());
    EXPECT_EQ(ran.back().argv, std::vector<std::string>{"/proc/self/exe"});
    // The new process has to outlive this one, so Restart does not wait for it.
    EXPECT_FALSE(ran.back().wait);
}

TEST_F(UpdateFeedTest, WithoutPkexecTheSoftwareInstallerOpensThePackage)
{
    std::string bytes = packageBytes(3000);
    publish("v1.3.0", bytes);
    auto o = options();
    // Nothing creates this file, so pkexec counts as absent and the opener is chosen instead.
    o.tools.pkexec = dir / "no-pkexec";
    UpdateService svc(o);
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    auto path = svc.DownloadUpdate(*info);
    ASSERT_TRUE(path.ok());
    auto outcome = svc.ApplyUpdate(*path);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    // The opener is only started and not waited for, so the service cannot say whether the person
    // went on to install. The outcome is a success that does not claim an installation.
    EXPECT_FALSE(outcome->Installed);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].argv, (std::vector<std::string>{"/bin/true", *path}));
    EXPECT_FALSE(ran[0].wait);
}

TEST_F(UpdateFeedTest, ApplyRefusesAPathItDidNotDownload)
{
    std::string bytes = packageBytes(3000);
    // A file with the right name and content, but put there by someone else.
    std::filesystem::create_directories(downloads);
    // The very path a download of 1.3.0 would have used, so neither name nor place is enough: the
    // service accepts only what this instance downloaded and verified itself.
    std::string planted = downloads + "/tarnel_1.3.0_amd64.deb";
    std::ofstream(planted) << bytes;
    UpdateService svc(options());
    // The empty path goes the same way, with a message that starts with the space before "was".
    for (const std::string& path : {planted, std::string("/bin/sh"), std::string("")}) {
        auto outcome = svc.ApplyUpdate(path);
        ASSERT_FALSE(outcome.ok()) << path;
        EXPECT_EQ(outcome.error().message(), path + " was not downloaded and verified by Tarnel; it is not installed");
    }
    EXPECT_TRUE(ran.empty());
}

TEST_F(UpdateFeedTest, ApplyRefusesAVerifiedFileChangedSince)
{
    std::string bytes = packageBytes(3000);
    publish("v1.3.0", bytes);
    UpdateService svc(options());
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    auto path = svc.DownloadUpdate(*info);
    ASSERT_TRUE(path.ok());

    std::string changed = bytes;
    // Keeping the size equal means that only hashing the file again can reveal the change.
    changed[1500] ^= 1; // same size, one bit
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << changed;
    // ApplyUpdate reads the file afresh and compares it with the digest verified at download time.
    // A mismatch also drops the path from the accepted ones, which the second attempt below relies
    // on.
    auto outcome = svc.ApplyUpdate(*path);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), *path + " changed since it was verified (its SHA-256 differs); it is not installed");
    // Putting the bytes back does not make it trusted again.
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(svc.ApplyUpdate(*path).ok());
    EXPECT_TRUE(ran.empty());
}

TEST_F(UpdateFeedTest, ACopyNotInstalledFromThePackageSaysHowToUpdate)
{
    publish("v1.3.0", packageBytes(3000));
    auto o = options();
    // No such file exists, so the service takes itself for a copy that was not installed from the
    // package.
    o.installedBinary = dir / "not-there/tarnel";
    UpdateService svc(o);
    auto info = svc.CheckForUpdate();
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->Available);
    // Available and Installable are independent: the newer version is still announced, and Advice
    // tells the person which file to install by hand.
    EXPECT_FALSE(info->Installable);
    EXPECT_NE(info->Advice.find("not installed from its package"), std::string::npos) << info->Advice;
    EXPECT_NE(info->Advice.find("tarnel_1.3.0_amd64.deb"), std::string::npos) << info->Advice;
    auto path = svc.DownloadUpdate(*info);
    // Downloading stays possible, as the person needs the verified file for that. ApplyUpdate and
    // Restart both refuse before any command is run.
    ASSERT_TRUE(path.ok());
    EXPECT_FALSE(svc.ApplyUpdate(*path).ok());
    EXPECT_FALSE(svc.Restart().ok());
    EXPECT_TRUE(ran.empty());
}

} // namespace
} // namespace tarnel::updater

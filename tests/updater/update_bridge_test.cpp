// The update service as the page reaches it: built by the facade, bound
// under internal/updater.UpdateService, progress arriving as events.

#include "app/bindings.h"
#include "app/tarnel_app.h"

#include "support/temp_dir.h"
#include "updater/feed_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/encoding.h"

#include <mutex>

namespace tarnel::app {
namespace {

using nlohmann::json;
using testing::FeedServer;
using testing::ScopedEnv;
using testing::TempDir;

// Keeps each event as a pair of name and JSON text, in order of arrival. The mutex guards events,
// so a reader must hold it too, as the test does before it looks at the last one.
struct RecordingSink : bridge::EventSink {
    void emit(std::string name, std::string value) override
    {
        std::lock_guard lock(mu);
        events.emplace_back(std::move(name), std::move(value));
    }
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(UpdateBridge, ThePageChecksDownloadsAndIsRefusedAForeignPath)
{
    TempDir dir;
    // The options name no download directory, and the package ends up below APPDATA. Pointing that
    // at the temporary directory keeps the test out of the real profile and makes the path checked
    // below predictable.
    ScopedEnv appdata("APPDATA", dir.path().c_str());
    FeedServer feed;
    std::string bytes(100000, 'x');
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    feed.setJSON("/api/v1/repos/team/tarnel/releases/latest", R"({"tag_name":"v9.0.0"})");
    // No size is published here, so the received count further down is compared with the length of
    // the bytes themselves.
    feed.setJSON("/api/packages/team/generic/tarnel/v9.0.0/version.json",
                 json{{"version", "9.0.0"}, {"sha256", hexEncode(std::span<const std::uint8_t>(d, sizeof d))}}.dump());
    FeedServer::Route pkg;
    pkg.body = bytes;
    feed.set("/api/packages/team/generic/tarnel/v9.0.0/tarnel_9.0.0_amd64.deb", pkg);

    updater::UpdateOptions options;
    options.baseURL = feed.base();
    options.owner = "team";
    auto app = TarnelApp::New("v0.8.2", options);
    ASSERT_TRUE(app.ok()) << app.error().message();
    RecordingSink sink;
    (*app)->SetShellApp(&sink);
    bridge::Registry r;
    bindServices(r, **app);

    const std::string svc = "tarnel/internal/updater.UpdateService.";
    // invoke returns JSON text, hence the quotes inside the string. The leading v of the version
    // given to New is gone by then.
    EXPECT_EQ(r.invoke(svc + "CurrentVersion", json::array()).text, "\"0.8.2\"");
    EXPECT_EQ(r.invoke(svc + "SignatureRequired", json::array()).text, "false");

    auto check = r.invoke(svc + "CheckForUpdate", json::array());
    ASSERT_TRUE(check.ok) << check.text;
    auto info = json::parse(check.text);
    EXPECT_EQ(info["available"], true);
    EXPECT_EQ(info["currentVersion"], "0.8.2");
    EXPECT_EQ(info["latestVersion"], "9.0.0");

    // The record goes back just as the check returned it, which is the round trip the page makes
    // between its two calls.
    auto download = r.invoke(svc + "DownloadUpdate", json::array({info}));
    ASSERT_TRUE(download.ok) << download.text;
    EXPECT_EQ(json::parse(download.text), dir / "Tarnel/updates/tarnel_9.0.0_amd64.deb");
    {
        std::lock_guard lock(sink.mu);
        ASSERT_FALSE(sink.events.empty());
        EXPECT_EQ(sink.events.back().first, "update:progress");
        EXPECT_EQ(json::parse(sink.events.back().second)["received"], bytes.size());
    }

    // An absolute path from elsewhere on the system is refused because the service did not
    // download it, and the refusal reaches the page as a JSON object with a message.
    auto apply = r.invoke(svc + "ApplyUpdate", json::array({"/usr/bin/env"}));
    ASSERT_FALSE(apply.ok);
    EXPECT_EQ(json::parse(apply.text)["message"],
              "/usr/bin/env was not downloaded and verified by Tarnel; it is not installed");
}

} // namespace
} // namespace tarnel::app

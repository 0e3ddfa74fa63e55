// The RDP road against a real server: FreeRDP's shadow server on Xvfb.
// What the tests paint on the server's display must show in the frames, and
// the input sent must arrive at the server's X client.

#include <gtest/gtest.h> // before Xlib, whose macros (None, Bool) clash with it

#include "app/tarnel_app.h"

#include "base/encoding.h"
#include "base/log.h"
#include "rdp/certificate_pin.h"
#include "rdp/clipboard_text.h"
#include "rdp/frame_updates.h"
#include "rdp/freerdp_backend.h"
#include "support/answering_page.h"
#include "support/eventually.h"
#include "support/rdp_animation.h"
#include "support/rdp_own_server.h"
#include "support/rdp_server.h"
#include "support/x_canvas.h"

#include <X11/keysym.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>

namespace tarnel::app {
namespace {

using namespace std::chrono_literals;
using testing::RdpServer;
using testing::XCanvas;

using testing::eventually;

struct Pixel {
    int r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

Pixel at(const std::string& frame, int width, int x, int y)
{
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data()) + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

class RDPFlowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (RdpServer::available()) tls = new RdpServer();
    }
    static void TearDownTestSuite()
    {
        delete tls;
        tls = nullptr;
    }

    void SetUp() override
    {
        if (!tls) GTEST_SKIP() << "needs Xvfb and freerdp-shadow-cli3";
        logFile = std::fopen((dir / "log.txt").c_str(), "w");
        log::setOutput(logFile);
        app = TarnelApp::New("0.8.2").value();
        // These tests are about the desktop, not about trusting it.
        ASSERT_TRUE(app->Settings().Set("ssh_host_key_policy", "accept-new").ok());
        ASSERT_TRUE(app->CreateVault("master password 1").ok());
        app->SetShellApp(&events);
    }
    void TearDown() override
    {
        app.reset();
        log::setOutput(nullptr);
        if (logFile) std::fclose(logFile);
    }

    std::int64_t addConnection(int port, std::optional<std::int64_t> credential = std::nullopt)
    {
        connections::CreateConnectionInput in;
        in.Name = "desktop";
        in.Hostname = "127.0.0.1";
        in.Port = port;
        in.Protocol = "rdp";
        in.CredentialID = credential;
        return app->Connections().CreateConnection(in).value().ID;
    }

    std::string frame(const std::string& id)
    {
        auto b64 = app->RDPGetFrame(id);
        if (!b64.ok()) return {};
        return base64Decode(*b64).value_or("");
    }

    struct Events : bridge::EventSink {
        void emit(std::string name, std::string value) override
        {
            std::lock_guard lock(mu);
            seen.emplace_back(name, value);
        }
        bool has(const std::string& name, const std::string& value = "")
        {
            std::lock_guard lock(mu);
            for (auto& [n, v] : seen)
                if (n == name && (value.empty() || v.find(value) != std::string::npos)) return true;
            return false;
        }
        std::mutex mu;
        std::vector<std::pair<std::string, std::string>> seen;
    };

    static inline RdpServer* tls = nullptr;
    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    std::FILE* logFile = nullptr;
    Events events;
    std::unique_ptr<TarnelApp> app;
};

TEST_F(RDPFlowsTest, WithoutACredentialConnectsWithDefaultsAndShowsTheDesktop)
{
    XCanvas canvas(tls->display());
    canvas.fill(0, 0, canvas.width(), canvas.height(), 0xff0000);
    canvas.fill(100, 100, 200, 150, 0x00ff00);
    canvas.sync();

    auto conn = addConnection(tls->port());
    auto id = app->ConnectRDP(conn, 0, 0);
    ASSERT_TRUE(id.ok()) << id.error().message();

    auto info = app->RDP().GetSessionInfo(*id).value();
    EXPECT_EQ(info.Config.Width, 1920);
    EXPECT_EQ(info.Config.Height, 1080);
    EXPECT_EQ(info.Config.ColorDepth, 32);
    EXPECT_EQ(info.Config.Security, "nla"); // offered NLA, settled for the server's TLS
    EXPECT_EQ(info.ConnID, conn);
    auto reg = app->Sessions().Get(*id);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->Protocol, "rdp");
    EXPECT_EQ(reg->State, "connected");
    EXPECT_TRUE(app->Connections().GetConnection(conn).value().LastConnected);
    EXPECT_NE(app->Settings().Get("workspace_snapshot").value().find(R"("protocol":"rdp")"), std::string::npos);
    EXPECT_TRUE(app->RDP().IsConnected(*id));

    std::string f;
    ASSERT_TRUE(eventually([&] {
        f = frame(*id);
        return f.size() == 1920u * 1080 * 4 && at(f, 1920, 5, 5) == Pixel{255, 0, 0, 255} &&
               at(f, 1920, 150, 150) == Pixel{0, 255, 0, 255} && at(f, 1920, 1919, 1079) == Pixel{255, 0, 0, 255};
    })) << "frame of " << f.size() << " bytes";
    EXPECT_EQ(at(f, 1920, 99, 99), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(at(f, 1920, 100, 100), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(at(f, 1920, 299, 249), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(at(f, 1920, 300, 250), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(at(f, 1920, 1919, 1079), (Pixel{255, 0, 0, 255}));

    ASSERT_TRUE(app->RDPDisconnect(*id).ok());
    EXPECT_FALSE(app->Sessions().Get(*id));
    EXPECT_EQ(app->RDPDisconnect(*id).error().message(), "session " + *id + " not found");
    EXPECT_EQ(app->RDPGetFrame(*id).error().message(), "session " + *id + " not found");

    // And again on the same connection.
    auto again = app->ConnectRDP(conn, 1920, 1080);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_NE(*again, *id);
    EXPECT_TRUE(eventually([&] { return at(frame(*again), 1920, 150, 150) == Pixel{0, 255, 0, 255}; }));
    EXPECT_TRUE(app->RDPDisconnect(*again).ok());
}

// However the server sends its pictures, the desktop shows: exactly with the
// pipeline's lossless codec and with bitmap updates, within the progressive
// codec's rounding otherwise; and a change after the first picture follows.
TEST_F(RDPFlowsTest, EveryWayOfSendingPicturesShowsTheDesktop)
{
    struct Case {
        testing::RdpPictures pictures;
        int tolerance;
        const char* name;
    } cases[] = {
        {testing::RdpPictures::LosslessPipeline, 0, "graphics pipeline, planar codec"},
        {testing::RdpPictures::AnyCodec, 8, "graphics pipeline, the server's own choice (progressive)"},
        {testing::RdpPictures::Bitmaps, 0, "bitmap updates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RdpServer server({.pictures = c.pictures});
        XCanvas canvas(server.display());
        canvas.fill(0, 0, canvas.width(), canvas.height(), 0x2040c0);
        canvas.fill(600, 400, 300, 200, 0xe0a020);
        canvas.sync();
        auto id = app->ConnectRDP(addConnection(server.port()), 1920, 1080);
        ASSERT_TRUE(id.ok()) << id.error().message();
        auto near = [&](const std::string& f, int x, int y, Pixel want) {
            if (f.size() != 1920u * 1080 * 4) return false;
            Pixel p = at(f, 1920, x, y);
            return std::abs(p.r - want.r) <= c.tolerance && std::abs(p.g - want.g) <= c.tolerance &&
                   std::abs(p.b - want.b) <= c.tolerance && p.a == 255;
        };
        EXPECT_TRUE(eventually([&] {
            std::string f = frame(*id);
            return near(f, 10, 10, {0x20, 0x40, 0xc0, 255}) && near(f, 750, 500, {0xe0, 0xa0, 0x20, 255}) &&
                   near(f, 1919, 1079, {0x20, 0x40, 0xc0, 255});
        }));
        canvas.fill(1200, 100, 128, 128, 0x10f010);
        canvas.sync();
        EXPECT_TRUE(eventually([&] { return near(frame(*id), 1260, 160, {0x10, 0xf0, 0x10, 255}); }));
        EXPECT_TRUE(app->RDPDisconnect(*id).ok());
    }
}

TEST_F(RDPFlowsTest, PointerAndKeysArrive)
{
    XCanvas canvas(tls->display());
    auto id = app->ConnectRDP(addConnection(tls->port()), 1920, 1080);
    ASSERT_TRUE(id.ok()) << id.error().message();

    ASSERT_TRUE(app->RDPSendMouse(*id, 321, 234, 0x0800).ok());
    EXPECT_TRUE(eventually([&] { return canvas.pointer() == std::pair{321, 234}; }));

    struct ButtonCase {
        std::uint32_t down, up;
        unsigned button;
    } buttons[] = {
        {0x9000, 0x1000, Button1}, // left
        {0xA000, 0x2000, Button3}, // right
        {0x0200, 0, Button4},      // wheel away from the user: up
        {0x0300, 0, Button5},      // toward the user: down
    };
    // Buttons act where the pointer is: the page moves it there first.
    ASSERT_TRUE(app->RDPSendMouse(*id, 400, 300, 0x0800).ok());
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.button);
        ASSERT_TRUE(app->RDPSendMouse(*id, 400, 300, b.down).ok());
        if (b.up) {
            ASSERT_TRUE(app->RDPSendMouse(*id, 400, 300, b.up).ok());
        }
        XEvent e;
        ASSERT_TRUE(canvas.waitFor([&](const XEvent& ev) { return ev.type == ButtonPress && ev.xbutton.button == b.button; }, 20s, &e));
        EXPECT_EQ(e.xbutton.x_root, 400);
        EXPECT_EQ(e.xbutton.y_root, 300);
    }

    struct KeyCase {
        std::uint32_t scancode;
        KeySym sym;
    } keys[] = {{0x1E, XK_a}, {0xE04B, XK_Left}, {0x1C, XK_Return}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.scancode);
        ASSERT_TRUE(app->RDPSendKey(*id, k.scancode, true).ok());
        ASSERT_TRUE(app->RDPSendKey(*id, k.scancode, false).ok());
        XEvent e;
        ASSERT_TRUE(canvas.waitFor([&](const XEvent& ev) { return ev.type == KeyRelease; }, 20s, &e));
        EXPECT_EQ(canvas.keysymOf(e.xkey), k.sym);
    }

    // The shadow server has no clipboard channel: said so, nothing breaks.
    auto clip = app->RDPSendClipboard(*id, "text");
    ASSERT_FALSE(clip.ok());
    EXPECT_EQ(clip.error().message(), "the server offers no clipboard channel");
    EXPECT_TRUE(app->RDPSendMouse(*id, 10, 10, 0x0800).ok());

    ASSERT_TRUE(app->RDPDisconnect(*id).ok());
    EXPECT_EQ(app->RDP().SendKey(*id, 0x1E, true).error().message(), "session " + *id + " not found");
}

TEST_F(RDPFlowsTest, FrameUpdatesSendWhatChanged)
{
    XCanvas canvas(tls->display());
    canvas.fill(0, 0, canvas.width(), canvas.height(), 0x202020);
    canvas.sync();
    auto id = app->ConnectRDP(addConnection(tls->port()), 1920, 1080);
    ASSERT_TRUE(id.ok()) << id.error().message();
    // Until the whole painted screen has arrived. The server may paint it
    // again, but only tiles whose pixels differ count as changed, so from
    // here on only the change below is served.
    std::string painted;
    for (int i = 0; i < 1920 * 1080; ++i) painted.append("\x20\x20\x20\xff", 4);
    ASSERT_TRUE(eventually([&] { return frame(*id) == painted; }));

    auto full = app->RDPGetFrameUpdate(*id, 0, 0);
    ASSERT_TRUE(full.ok()) << full.error().message();
    EXPECT_GT(full->seq, 0u);
    EXPECT_EQ(full->width, 1920);
    EXPECT_EQ(full->height, 1080);
    long long area = 0;
    for (const auto& r : full->rects) area += static_cast<long long>(r.w) * r.h;
    EXPECT_EQ(area, 1920LL * 1080);

    std::uint64_t seq = full->seq;
    canvas.fill(700, 400, 50, 40, 0x0000ff);
    canvas.sync();
    std::vector<rdp::FrameRect> got;
    ASSERT_TRUE(eventually([&] {
        auto u = app->RDPGetFrameUpdate(*id, seq, 500);
        if (!u.ok()) return false;
        seq = u->seq;
        for (auto& r : u->rects) got.push_back(r);
        return !got.empty();
    }));
    bool sawBlue = false;
    for (const auto& r : got) {
        // Only the tiles around the change (64-pixel tiles, with the
        // server's own rectangles rounded out).
        EXPECT_GE(r.x, 700 - 128);
        EXPECT_LE(r.x + r.w, 750 + 128);
        EXPECT_GE(r.y, 400 - 128);
        EXPECT_LE(r.y + r.h, 440 + 128);
        if (r.format == "raw" && r.x <= 720 && r.x + r.w > 720 && r.y <= 420 && r.y + r.h > 420) {
            const auto* p = &r.data[((420 - r.y) * r.w + (720 - r.x)) * 4];
            sawBlue = sawBlue || (p[0] == 0 && p[1] == 0 && p[2] == 255);
        }
    }
    EXPECT_TRUE(eventually([&] {
        if (sawBlue) return true;
        auto u = app->RDPGetFrameUpdate(*id, seq, 500);
        if (!u.ok()) return false;
        seq = u->seq;
        for (auto& r : u->rects) {
            if (r.format == "raw" && r.x <= 720 && r.x + r.w > 720 && r.y <= 420 && r.y + r.h > 420)
                sawBlue = r.data[((420 - r.y) * r.w + (720 - r.x)) * 4 + 2] == 255;
        }
        return sawBlue;
    }));

    // Nothing changes: the long poll answers with no rectangles and the same seq.
    ASSERT_TRUE(eventually([&] {
        auto u = app->RDPGetFrameUpdate(*id, seq, 200);
        if (!u.ok()) return false;
        bool quiet = u->rects.empty() && u->seq == seq;
        seq = u->seq;
        return quiet;
    }));

    // A seq it did not serve last gives the whole frame again.
    auto whole = app->RDPGetFrameUpdate(*id, seq + 1000, 0);
    ASSERT_TRUE(whole.ok());
    area = 0;
    for (const auto& r : whole->rects) area += static_cast<long long>(r.w) * r.h;
    EXPECT_EQ(area, 1920LL * 1080);
    ASSERT_TRUE(app->RDPDisconnect(*id).ok());
}

// A full-screen animation goes to the view lossy, and once the screen is
// still every area sent lossy comes again exact. How fast a screen must
// change to count as moving is the frame updater's own matter, tested on a
// clock of its own; this view counts every change as moving and resends a
// lossy area as soon as it is still, so what it gets does not depend on how
// fast this build takes the pictures in.
TEST_F(RDPFlowsTest, AFullScreenAnimationGoesLossyAndEndsExact)
{
    XCanvas canvas(tls->display());
    auto id = app->ConnectRDP(addConnection(tls->port()), 1920, 1080);
    ASSERT_TRUE(id.ok()) << id.error().message();
    rdp::FrameUpdatePolicy policy;
    policy.movingWithin = policy.movingFor = std::chrono::hours(24 * 365);
    policy.refreshAfter = 0ms;
    policy.jpegMinPixels = rdp::PixelBuffer::TileSize * rdp::PixelBuffer::TileSize;
    rdp::FrameUpdater view(app->RDP().GetSessionInfo(*id)->Backend->Buffer(), policy);
    auto first = view.Get(0, 0);
    ASSERT_TRUE(first.ok());
    std::uint64_t seq = first->seq;

    bool sawJpeg = false;
    for (std::uint32_t colour : {0x3050a0u, 0xa05030u, 0x3050a0u}) {
        SCOPED_TRACE(colour);
        canvas.fill(0, 0, canvas.width(), canvas.height(), colour);
        canvas.sync();
        const Pixel want{int(colour >> 16), int(colour >> 8 & 0xff), int(colour & 0xff), 255};
        // Until the frame has the new screen and the view has taken it in.
        ASSERT_TRUE(eventually([&] {
            const bool arrived = at(frame(*id), 1920, 960, 540) == want;
            auto u = view.Get(seq, 100);
            if (!u.ok()) return false;
            seq = u->seq;
            for (const auto& r : u->rects) sawJpeg = sawJpeg || r.format == "jpeg";
            return arrived;
        }));
    }
    EXPECT_TRUE(sawJpeg);

    // Still now: the areas sent lossy come again as exact pixels.
    canvas.fill(0, 0, canvas.width(), canvas.height(), 0x123456);
    canvas.sync();
    std::string picture(1920u * 1080 * 4, '\0');
    auto paint = [&](const rdp::FrameUpdate& u) {
        for (const auto& r : u.rects) {
            if (r.format != "raw") continue;
            for (int row = 0; row < r.h; ++row)
                std::memcpy(&picture[((static_cast<std::size_t>(r.y) + row) * 1920 + r.x) * 4], &r.data[static_cast<std::size_t>(row) * r.w * 4],
                    static_cast<std::size_t>(r.w) * 4);
        }
    };
    bool exact = eventually([&] {
        auto u = view.Get(seq, 500);
        if (!u.ok()) return false;
        seq = u->seq;
        paint(*u);
        // Quiet, the server's last paint arrived, and what the view drew
        // from raw rectangles alone is the frame itself, pixel for pixel:
        // every area sent as JPEG came again exact.
        return u->rects.empty() && at(picture, 1920, 960, 540) == Pixel{0x12, 0x34, 0x56, 255} &&
               picture == frame(*id);
    });
    EXPECT_TRUE(exact);
    EXPECT_EQ(at(picture, 1920, 960, 540), (Pixel{0x12, 0x34, 0x56, 255}));
    ASSERT_TRUE(app->RDPDisconnect(*id).ok());
}

TEST(RDPServerCertificate, AskedOnFirstUseAndAChangedOneRefusedUnlessTheOldIsForgotten)
{
    if (!RdpServer::available()) GTEST_SKIP() << "needs Xvfb and freerdp-shadow-cli3";
    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    auto app = TarnelApp::New("0.8.2").value();
    testing::AnsweringPage page(*app);
    app->SetShellApp(&page);
    RdpServer server;
    connections::CreateConnectionInput in;
    in.Name = "desktop";
    in.Hostname = "127.0.0.1";
    in.Port = server.port();
    in.Protocol = "rdp";
    auto conn = app->Connections().CreateConnection(in).value().ID;
    auto stored = [&] {
        auto row = app->database().queryOne("SELECT fingerprint FROM host_keys WHERE hostname = ? AND port = ? AND key_type = ?",
            [](db::Statement& s) { return s.text(0); }, std::string("127.0.0.1"), server.port(), std::string(rdp::CertificateKeyType));
        return row.ok() && *row ? **row : std::string();
    };
    const std::string address = "127.0.0.1:" + std::to_string(server.port());

    // First use: the certificate is shown; cancelling stores nothing.
    page.accept = false;
    auto cancelled = app->ConnectRDP(conn, 1920, 1080);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_NE(cancelled.error().message().find("You did not trust the server certificate of " + address), std::string::npos)
        << cancelled.error().message();
    ASSERT_EQ(page.asked.size(), 1u);
    EXPECT_EQ(page.asked[0]["title"], "Unknown server certificate");
    EXPECT_EQ(page.asked[0]["acceptLabel"], "Connect and remember");
    EXPECT_NE(page.detail("Subject").find("CN"), std::string::npos);
    EXPECT_NE(page.detail("Issuer"), "");
    EXPECT_NE(page.detail("Valid until"), "");
    EXPECT_EQ(stored(), "");

    page.accept = true;
    auto first = app->ConnectRDP(conn, 1920, 1080);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(stored(), page.detail("Fingerprint"));
    EXPECT_EQ(stored().size(), 32u * 3 - 1); // "ab:cd:..", SHA-256
    ASSERT_TRUE(app->RDPDisconnect(*first).ok());

    auto same = app->ConnectRDP(conn, 1920, 1080);
    ASSERT_TRUE(same.ok()) << same.error().message();
    ASSERT_TRUE(app->RDPDisconnect(*same).ok());
    EXPECT_EQ(page.asked.size(), 2u);

    // A changed certificate: both fingerprints shown; a no refuses and keeps the old one.
    const std::string old = stored();
    server.restartWithNewCertificate();
    page.accept = false;
    auto changed = app->ConnectRDP(conn, 1920, 1080);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().message(), "RDP connect failed: rdp connect to " + address +
                                             ": freerdp_connect failed: SERVER CERTIFICATE CHANGED for " + address +
                                             " (type rdp-x509-sha256). Expected fingerprint does not match. This could "
                                             "indicate a man-in-the-middle attack. Connection refused. If the server's "
                                             "certificate was legitimately replaced, remove the old key and try again");
    EXPECT_EQ(page.asked.back()["title"], "The server certificate has changed");
    EXPECT_EQ(page.detail("Remembered (RDP certificate (SHA-256))"), old);
    EXPECT_NE(page.detail("Presented (RDP certificate (SHA-256))"), old);
    EXPECT_EQ(stored(), old);
    EXPECT_TRUE(app->Sessions().List().empty());
    EXPECT_TRUE(app->RDP().ListSessions().empty());

    // Forgetting the old one takes a second, explicit yes.
    page.accept = true;
    std::size_t before = page.asked.size();
    auto renewed = app->ConnectRDP(conn, 1920, 1080);
    ASSERT_TRUE(renewed.ok()) << renewed.error().message();
    ASSERT_EQ(page.asked.size(), before + 2);
    EXPECT_EQ(page.asked.back()["title"], "Forget the old certificate?");
    EXPECT_NE(stored(), old);
    ASSERT_TRUE(app->RDPDisconnect(*renewed).ok());
    app->SetShellApp(nullptr);
}

TEST(RDPLogin, NLAWithAStoredPasswordAndAWrongOne)
{
    if (!RdpServer::available()) GTEST_SKIP() << "needs Xvfb and freerdp-shadow-cli3";
    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    auto app = TarnelApp::New("0.8.2").value();
    ASSERT_TRUE(app->Settings().Set("ssh_host_key_policy", "accept-new").ok());
    ASSERT_TRUE(app->CreateVault("master password 1").ok());
    RdpServer server({.nla = true});

    struct Case {
        const char* name;
        std::string password;
        bool works;
    } cases[] = {{"right password", RdpServer::password, true}, {"wrong password", "not-the-password", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cred = app->CreatePassword(c.name, RdpServer::user, c.password, "");
        ASSERT_TRUE(cred.ok()) << cred.error().message();
        connections::CreateConnectionInput in;
        in.Name = c.name;
        in.Hostname = "127.0.0.1";
        in.Port = server.port();
        in.Protocol = "rdp";
        in.CredentialID = cred->id;
        auto conn = app->Connections().CreateConnection(in).value().ID;
        auto id = app->ConnectRDP(conn, 1920, 1080);
        if (c.works) {
            ASSERT_TRUE(id.ok()) << id.error().message();
            EXPECT_TRUE(app->RDPDisconnect(*id).ok());
        } else {
            ASSERT_FALSE(id.ok());
            EXPECT_EQ(id.error().message().rfind("RDP connect failed: rdp connect to 127.0.0.1:" + std::to_string(server.port()) +
                                                     ": freerdp_connect failed: ", 0), 0u)
                << id.error().message();
            EXPECT_TRUE(app->RDP().ListSessions().empty());
        }
    }
}

TEST(RDPSessionEnd, AServerThatGoesAwayIsReported)
{
    if (!RdpServer::available()) GTEST_SKIP() << "needs Xvfb and freerdp-shadow-cli3";
    RdpServer server;
    std::mutex mu;
    std::vector<std::string> closed;
    rdp::FreeRDPOptions options;
    options.certificateCheck = [](const std::string&, int, const rdp::ServerCertificate&) { return ok(); };
    rdp::RDPService svc([&] { return std::make_unique<rdp::FreeRDPBackend>(options); }, {},
        [&](const std::string& id, const std::string& reason) {
            std::lock_guard lock(mu);
            closed.push_back(id + ": " + reason);
        });
    rdp::RDPConfig c;
    c.Hostname = "127.0.0.1";
    c.Port = server.port();
    c.Security = "tls";
    auto id = svc.Connect(c, 1);
    ASSERT_TRUE(id.ok()) << id.error().message();
    server.stop();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !closed.empty();
    }));
    EXPECT_EQ(closed.at(0).rfind(*id + ": ", 0), 0u);
    EXPECT_FALSE(svc.IsConnected(*id));
    EXPECT_EQ(svc.SendMouse(*id, 1, 1, 0x0800).error().message(), "not connected");
    EXPECT_EQ(svc.ListSessions().size(), 1u); // listed until disconnected
    EXPECT_TRUE(svc.Disconnect(*id).ok());
    std::lock_guard lock(mu);
    EXPECT_EQ(closed.size(), 1u) << "the end was reported again by the disconnect";
}

// Two connections at once, each found by FreeRDP's callbacks through its
// own instance: the one whose server goes away is reported, once; the other
// keeps its pictures, and its Disconnect is its own end. Small desktops:
// under ThreadSanitizer, one session resetting its graphics for a whole
// 1920 x 1080 screen (tens of megabytes of codec buffers cleared) while the
// other connected kept both from reading for many seconds.
TEST(RDPSessionEnd, TwoSessionsAtOnceKeepTheirOwnEvents)
{
    if (!RdpServer::available()) GTEST_SKIP() << "needs Xvfb and freerdp-shadow-cli3";
    constexpr int kWidth = 800, kHeight = 600;
    RdpServer leaving({.width = kWidth, .height = kHeight}), staying({.width = kWidth, .height = kHeight});
    std::mutex mu;
    std::vector<std::string> closed;
    rdp::FreeRDPOptions options;
    options.certificateCheck = [](const std::string&, int, const rdp::ServerCertificate&) { return ok(); };
    rdp::RDPService svc([&] { return std::make_unique<rdp::FreeRDPBackend>(options); }, {},
        [&](const std::string& id, const std::string& reason) {
            std::lock_guard lock(mu);
            closed.push_back(id + ": " + reason);
        });
    XCanvas leavingCanvas(leaving.display()), stayingCanvas(staying.display());
    struct Desktop {
        RdpServer& server;
        XCanvas& canvas;
        std::uint32_t colour;
        Pixel seen;
        std::string id;
    } desktops[] = {{leaving, leavingCanvas, 0x3060a0, {0x30, 0x60, 0xa0, 255}, {}},
        {staying, stayingCanvas, 0xa06030, {0xa0, 0x60, 0x30, 255}, {}}};
    for (Desktop& d : desktops) {
        d.canvas.fill(0, 0, d.canvas.width(), d.canvas.height(), d.colour);
        d.canvas.sync();
        rdp::RDPConfig c;
        c.Hostname = "127.0.0.1";
        c.Port = d.server.port();
        c.Width = kWidth;
        c.Height = kHeight;
        c.Security = "tls";
        auto id = svc.Connect(c, 1);
        ASSERT_TRUE(id.ok()) << id.error().message();
        d.id = *id;
    }
    auto frameOf = [&](const std::string& id) {
        auto f = svc.GetFrame(id);
        return f.ok() ? std::string(f->begin(), f->end()) : std::string();
    };
    for (const Desktop& d : desktops) {
        SCOPED_TRACE(d.id);
        EXPECT_TRUE(eventually([&] {
            std::string f = frameOf(d.id);
            return f.size() == std::size_t{kWidth} * kHeight * 4 && at(f, kWidth, kWidth / 2, kHeight / 2) == d.seen;
        })) << d.server.log();
    }

    leaving.stop();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !closed.empty();
    }));
    EXPECT_FALSE(svc.IsConnected(desktops[0].id));
    EXPECT_TRUE(svc.IsConnected(desktops[1].id));
    stayingCanvas.fill(100, 100, 200, 200, 0x10f010);
    stayingCanvas.sync();
    EXPECT_TRUE(eventually([&] { return at(frameOf(desktops[1].id), kWidth, 150, 150) == Pixel{0x10, 0xf0, 0x10, 255}; }));

    {
        std::lock_guard lock(mu);
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0].rfind(desktops[0].id + ": ", 0), 0u) << closed[0];
    }
    // The ended one is not reported again; the other ends by the disconnect.
    EXPECT_TRUE(svc.Disconnect(desktops[0].id).ok());
    EXPECT_TRUE(svc.Disconnect(desktops[1].id).ok());
    std::lock_guard lock(mu);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1], desktops[1].id + ": disconnected");
}

TEST(RDPClipboard, TextGoesBothWays)
{
    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    testing::OwnRdpServer server(RDP_CLIPBOARD_SERVER);
    const int port = server.port();

    auto app = TarnelApp::New("0.8.2").value();
    ASSERT_TRUE(app->Settings().Set("ssh_host_key_policy", "accept-new").ok());
    struct Sink : bridge::EventSink {
        void emit(std::string name, std::string value) override
        {
            std::lock_guard lock(mu);
            seen.emplace_back(std::move(name), std::move(value));
        }
        std::mutex mu;
        std::vector<std::pair<std::string, std::string>> seen;
    } sink;
    app->SetShellApp(&sink);
    connections::CreateConnectionInput in;
    in.Name = "clipboard";
    in.Hostname = "127.0.0.1";
    in.Port = port;
    in.Protocol = "rdp";
    auto id = app->ConnectRDP(app->Connections().CreateConnection(in).value().ID, 1024, 768);
    ASSERT_TRUE(id.ok()) << id.error().message() << "\n" << server.log();
    app->AttachView(*id);

    // The server's copy reaches the page as an event, once the page syncs.
    ASSERT_TRUE(app->RDPSetClipboardSync(*id, true).ok());
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(sink.mu);
        for (auto& [name, value] : sink.seen)
            if (name == "rdp:clipboard:" + *id && value == "copied on the server") return true;
        return false;
    })) << server.log();

    // The page's text lands on the server's clipboard, line ends as Windows has them.
    const std::string text = "grüße\nzwei";
    ASSERT_TRUE(eventually([&] { return app->RDPSendClipboard(*id, text).ok(); }));
    EXPECT_TRUE(eventually([&] {
        std::string got = testing::readFile(server.received());
        return rdp::fromClipboardUnicode(reinterpret_cast<const std::uint8_t*>(got.data()), got.size()) == text &&
               got.find(std::string("\r\0\n\0", 4)) != std::string::npos;
    })) << server.log();
    EXPECT_TRUE(app->RDPDisconnect(*id).ok());
}

// The project's own server, from this build.
struct ClipboardServer : testing::OwnRdpServer {
    explicit ClipboardServer(std::vector<std::string> options = {}, const std::string& offer = "copied on the server")
        : OwnRdpServer(RDP_CLIPBOARD_SERVER, std::move(options), offer)
    {
    }
};

// The RDP service over FreeRDP, trusting any certificate, keeping what its
// sessions tell: clipboard texts and ends, each with the session's id.
struct RecordingDesktops {
    using Handler = std::function<void(const std::string& id, const std::string& text)>;

    explicit RecordingDesktops(Handler onClipboard = {})
        : svc([this] { return std::make_unique<rdp::FreeRDPBackend>(options()); },
              [this, onClipboard](const std::string& id, const std::string& text) {
                  {
                      std::lock_guard lock(mu);
                      clipboard.push_back(id + ": " + text);
                  }
                  if (onClipboard) onClipboard(id, text);
              },
              [this](const std::string& id, const std::string& reason) {
                  std::lock_guard lock(mu);
                  closed.push_back(id + ": " + reason);
              })
    {
    }
    static rdp::FreeRDPOptions options()
    {
        rdp::FreeRDPOptions o;
        o.certificateCheck = [](const std::string&, int, const rdp::ServerCertificate&) { return ok(); };
        return o;
    }
    std::string connect(int port, const std::string& security = "tls", int width = 1024, int height = 768)
    {
        rdp::RDPConfig c;
        c.Hostname = "127.0.0.1";
        c.Port = port;
        c.Width = width;
        c.Height = height;
        c.Security = security;
        auto id = svc.Connect(c, 1);
        if (!id.ok()) throw std::runtime_error(id.error().message());
        return *id;
    }
    std::vector<std::string> closedNow()
    {
        std::lock_guard lock(mu);
        return closed;
    }
    std::vector<std::string> clipboardNow()
    {
        std::lock_guard lock(mu);
        return clipboard;
    }

    std::mutex mu;
    std::vector<std::string> clipboard, closed;
    rdp::RDPService svc; // last: its sessions end before what they report to
};

// The server may resize the desktop to anything its protocol carries: a
// size the program accepts is followed, any other ends that session with a
// reason the user reads, before anything is allocated for it.
TEST(RDPDesktopSize, BeyondTheLimitEndsTheSessionWithItsReason)
{
    struct Case {
        const char* size;
        int width, height; // of the frame after an accepted resize
        std::string reason;  // of the end otherwise
    } cases[] = {
        {"1280x720", 1280, 720, ""},
        {"8193x600", 0, 0, "The server asked for a desktop of 8193 x 600 pixels, larger than the 8192 x 8192 the program accepts."},
        {"600x8193", 0, 0, "The server asked for a desktop of 600 x 8193 pixels, larger than the 8192 x 8192 the program accepts."},
        {"65535x65535", 0, 0,
            "The server asked for a desktop of 65535 x 65535 pixels, larger than the 8192 x 8192 the program accepts."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ClipboardServer server({"--resize", c.size});
        RecordingDesktops desktops;
        const std::string id = desktops.connect(server.port());
        if (c.reason.empty()) {
            EXPECT_TRUE(eventually([&] {
                auto frame = desktops.svc.GetFrame(id);
                return frame.ok() && frame->size() == static_cast<std::size_t>(c.width) * c.height * 4;
            })) << server.log();
            EXPECT_TRUE(desktops.svc.IsConnected(id));
            EXPECT_TRUE(desktops.closedNow().empty());
        } else {
            EXPECT_TRUE(eventually([&] { return !desktops.closedNow().empty(); })) << server.log();
            EXPECT_EQ(desktops.closedNow(), std::vector<std::string>{id + ": " + c.reason});
            EXPECT_FALSE(desktops.svc.IsConnected(id));
        }
        EXPECT_TRUE(desktops.svc.Disconnect(id).ok());
    }
}

// The desktop follows the tab on a server that offers display control: the
// size asked for (its width made even) is the next frame's; a size RDP
// cannot carry is refused with a sentence, and the session goes on.
TEST(RDPDesktopSize, ATabOfANewSizeGetsADesktopOfThatSize)
{
    ClipboardServer server({"--display-control"});
    RecordingDesktops desktops;
    const std::string id = desktops.connect(server.port());
    auto frameIs = [&](int width, int height) {
        auto frame = desktops.svc.GetFrame(id);
        return frame.ok() && frame->size() == static_cast<std::size_t>(width) * height * 4;
    };
    ASSERT_TRUE(eventually([&] { return frameIs(1024, 768); })) << server.log();
    // The channel opens once the session is active, and takes sizes once the
    // server said how large a desktop it takes.
    ASSERT_TRUE(eventually([&] { return desktops.svc.Resize(id, 1281, 700).ok(); })) << server.log();
    EXPECT_TRUE(eventually([&] { return frameIs(1280, 700); })) << server.log();
    ASSERT_TRUE(desktops.svc.Resize(id, 900, 1200).ok());
    EXPECT_TRUE(eventually([&] { return frameIs(900, 1200); })) << server.log();

    for (auto [width, height] : {std::pair{199, 700}, std::pair{1280, 8193}}) {
        auto refused = desktops.svc.Resize(id, width, height);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(), "a desktop of " + std::to_string(width) + " x " + std::to_string(height) +
                                                 " is outside what RDP allows (200 to 8192 on each side)");
    }
    EXPECT_TRUE(frameIs(900, 1200));
    EXPECT_TRUE(desktops.svc.IsConnected(id));
    EXPECT_TRUE(desktops.closedNow().empty());
    EXPECT_TRUE(desktops.svc.Disconnect(id).ok());
}

// The desktop the animation leaves after its first `frames` frames, as the
// client's RGBA picture.
std::vector<std::uint8_t> animationPicture(int width, int height, testing::Motion motion, int frames)
{
    std::vector<std::uint32_t> desktop(static_cast<std::size_t>(width) * height, testing::kAnimationBackground);
    for (int i = 0; i < frames; ++i) testing::drawAnimationFrame(desktop.data(), width, height, motion, static_cast<std::uint64_t>(i));
    std::vector<std::uint8_t> rgba;
    rgba.reserve(desktop.size() * 4);
    for (std::uint32_t p : desktop) rgba.insert(rgba.end(), {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), 255});
    return rgba;
}

// The project's own server draws only what changed, as bitmap updates or
// through the graphics pipeline; once its last frame is in, the client's
// desktop is that frame, pixel for pixel, for a small change and for a
// whole screen alike. (Pictures come again, a band or the marker in a
// colour seen before, and the server sends what it encoded the first
// time; past 256 frames every colour has been seen.) A desktop smaller
// than the small motion's square: what does not fit is left out.
TEST(RDPOwnServer, EachFrameOfAnAnimationArrivesExactByEitherPath)
{
    constexpr int kFrames = 300, kWidth = 400, kHeight = 300;
    for (const char* pictures : {"bitmaps", "gfx"}) {
        for (const char* motion : {"small", "full"}) {
            SCOPED_TRACE(std::string(pictures) + ", " + motion);
            ClipboardServer server({"--animate", motion, "--pictures", pictures, "--frames", std::to_string(kFrames), "--fps", "600"});
            const auto want = animationPicture(kWidth, kHeight,
                motion == std::string("full") ? testing::Motion::Full : testing::Motion::Small, kFrames);

            RecordingDesktops desktops;
            const std::string id = desktops.connect(server.port(), "tls", kWidth, kHeight);
            EXPECT_TRUE(eventually([&] {
                auto frame = desktops.svc.GetFrame(id);
                return frame.ok() && *frame == want;
            })) << server.log();
            EXPECT_TRUE(desktops.closedNow().empty());
            EXPECT_TRUE(desktops.svc.Disconnect(id).ok());
        }
    }
}

// A server that follows the client's layout through the graphics pipeline
// alone resets the client's graphics to the new size (no reactivation, as
// Windows does it); the desktop takes that size and the animation drawn on
// it afterwards arrives exact.
TEST(RDPOwnServer, AGraphicsResetToANewSizeResizesTheDesktop)
{
    constexpr int kFrames = 100;
    ClipboardServer server({"--animate", "full", "--pictures", "gfx", "--display-control", "--frames", std::to_string(kFrames), "--fps", "600"});
    RecordingDesktops desktops;
    const std::string id = desktops.connect(server.port(), "tls", 400, 300);
    const auto frameIs = [&](const std::vector<std::uint8_t>& want) {
        auto frame = desktops.svc.GetFrame(id);
        return frame.ok() && *frame == want;
    };
    ASSERT_TRUE(eventually([&] { return frameIs(animationPicture(400, 300, testing::Motion::Full, kFrames)); })) << server.log();
    // The display control channel comes up a moment after the session.
    ASSERT_TRUE(eventually([&] { return desktops.svc.Resize(id, 640, 480).ok(); })) << server.log();
    EXPECT_TRUE(eventually([&] { return frameIs(animationPicture(640, 480, testing::Motion::Full, kFrames)); })) << server.log();
    EXPECT_TRUE(desktops.svc.IsConnected(id));
    EXPECT_TRUE(desktops.closedNow().empty());
    EXPECT_TRUE(desktops.svc.Disconnect(id).ok());
}

// A hidden desktop is sent nothing: the server takes the request to
// suppress its output (it says so in its log) before its desktop changes,
// and the picture stays as it was. Shown again, the client asks for the
// whole desktop and gets it as the server has it now.
TEST(RDPOwnServer, AHiddenDesktopGetsNoPicturesUntilShown)
{
    constexpr int kWidth = 400, kHeight = 300, kHiddenFrames = 5;
    ClipboardServer server({"--animate", "full", "--frames", "1", "--draw-while-hidden", std::to_string(kHiddenFrames)});
    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    auto app = TarnelApp::New("0.8.2").value();
    ASSERT_TRUE(app->Settings().Set("ssh_host_key_policy", "accept-new").ok());
    connections::CreateConnectionInput in;
    in.Name = "hidden";
    in.Hostname = "127.0.0.1";
    in.Port = server.port();
    in.Protocol = "rdp";
    auto id = app->ConnectRDP(app->Connections().CreateConnection(in).value().ID, kWidth, kHeight);
    ASSERT_TRUE(id.ok()) << id.error().message() << "\n" << server.log();
    const auto frameIs = [&](int frames) {
        auto b64 = app->RDPGetFrame(*id);
        const auto want = animationPicture(kWidth, kHeight, testing::Motion::Full, frames);
        return b64.ok() && base64Decode(*b64).value_or("") == std::string(want.begin(), want.end());
    };
    ASSERT_TRUE(eventually([&] { return frameIs(1); })) << server.log();

    ASSERT_TRUE(app->RDPSetVisible(*id, false).ok());
    ASSERT_TRUE(eventually([&] {
        return server.log().find(std::to_string(kHiddenFrames) + " frames drawn while the output was suppressed") != std::string::npos;
    })) << server.log();
    EXPECT_NE(server.log().find("output suppressed\n"), std::string::npos) << server.log();
    EXPECT_TRUE(frameIs(1));

    ASSERT_TRUE(app->RDPSetVisible(*id, true).ok());
    EXPECT_TRUE(eventually([&] { return frameIs(1 + kHiddenFrames); })) << server.log();
    EXPECT_NE(server.log().find("output allowed for 0,0 to " + std::to_string(kWidth) + "," + std::to_string(kHeight) + "\n"),
        std::string::npos)
        << server.log();
    EXPECT_FALSE(app->RDPSetVisible("no-such-session", true).ok());
    EXPECT_TRUE(app->RDPDisconnect(*id).ok());
}

// The server's text is read only once the user syncs the clipboard, and a
// text larger than 16 MiB as it comes is dropped; what follows it still
// arrives, and the session goes on.
TEST(RDPClipboard, TextBeyondTheLimitIsDroppedAndWhatFollowsArrives)
{
    ClipboardServer server({"--offer-bytes", std::to_string((16u << 20) + 2)}, "after the large one");
    RecordingDesktops desktops;
    const std::string id = desktops.connect(server.port());
    ASSERT_TRUE(desktops.svc.SetClipboardSync(id, true).ok());
    ASSERT_TRUE(eventually([&] { return !desktops.clipboardNow().empty(); })) << server.log();
    // In order on the one channel: the large text came first.
    auto got = desktops.clipboardNow();
    ASSERT_EQ(got.size(), 1u) << "first came a text of " << got[0].size() << " bytes";
    EXPECT_EQ(got[0], id + ": after the large one");
    EXPECT_TRUE(desktops.svc.IsConnected(id));
    EXPECT_TRUE(desktops.closedNow().empty());
    EXPECT_TRUE(desktops.svc.Disconnect(id).ok());
}

// What the program's own code throws inside a FreeRDP callback ends that
// session with a reason, never the process; a session beside it goes on.
TEST(RDPCallbacks, AThrowingHandlerEndsOnlyItsOwnSession)
{
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string reason;
    } cases[] = {
        {"an error", [] { throw std::runtime_error("handler failed"); }, "The session ended after an internal error."},
        {"no memory", [] { throw std::bad_alloc(); }, "The session ended because the program ran out of memory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardServer failing, quiet;
        // Only the synced session reads the server's clipboard, and so meets the fault.
        RecordingDesktops desktops([&](const std::string&, const std::string&) { c.fault(); });
        const std::string bad = desktops.connect(failing.port()), good = desktops.connect(quiet.port());
        ASSERT_TRUE(desktops.svc.SetClipboardSync(bad, true).ok());
        ASSERT_TRUE(eventually([&] { return !desktops.closedNow().empty(); })) << failing.log();
        EXPECT_EQ(desktops.closedNow(), std::vector<std::string>{bad + ": " + c.reason});
        EXPECT_FALSE(desktops.svc.IsConnected(bad));
        EXPECT_TRUE(desktops.svc.IsConnected(good));
        EXPECT_TRUE(desktops.svc.Disconnect(bad).ok());
        EXPECT_TRUE(desktops.svc.Disconnect(good).ok());
    }
}

// Legacy RDP security (nothing to verify) is used only when the connection
// names it; no other choice falls back to it, whatever the server offers.
TEST(RDPSecurity, LegacySecurityOnlyWhenTheConnectionNamesIt)
{
    testing::TempDir dir;
    testing::ScopedEnv appdata{"APPDATA", dir.path().c_str()};
    ClipboardServer server({"--rdp-security"});
    auto app = TarnelApp::New("0.8.2").value();
    struct Case {
        const char* options;
        std::string error; // how the connect fails, the start of it; empty when it connects
    } cases[] = {
        {R"({"security":"rdp"})", ""},
        {"", "RDP connect failed: rdp connect to 127.0.0.1:"},
        {"{}", "RDP connect failed: rdp connect to 127.0.0.1:"},
        {R"({"security":"nla"})", "RDP connect failed: rdp connect to 127.0.0.1:"},
        {R"({"security":"tls"})", "RDP connect failed: rdp connect to 127.0.0.1:"},
        {R"({"security":"RDP"})", "The RDP security \"RDP\" is not one of nla, tls or rdp."},
        {R"({"security":"rdp "})", "The RDP security \"rdp \" is not one of nla, tls or rdp."},
        {R"({"security":1})", "The connection's RDP security setting is not a text."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        connections::CreateConnectionInput in;
        in.Name = "legacy";
        in.Hostname = "127.0.0.1";
        in.Port = server.port();
        in.Protocol = "rdp";
        in.Options = c.options;
        auto id = app->ConnectRDP(app->Connections().CreateConnection(in).value().ID, 800, 600);
        if (c.error.empty()) {
            ASSERT_TRUE(id.ok()) << id.error().message() << "\n" << server.log();
            EXPECT_EQ(app->RDP().GetSessionInfo(*id)->Config.Security, "rdp");
            EXPECT_TRUE(app->RDPDisconnect(*id).ok());
        } else {
            ASSERT_FALSE(id.ok()) << "connected with " << app->RDP().GetSessionInfo(*id)->Config.Security;
            EXPECT_NE(id.error().message().find(c.error), std::string::npos) << id.error().message();
        }
    }
}

// A connect refused before any RDP is spoken (the port is bound, but
// nothing listens on it) fails with FreeRDP's reason and leaves nothing
// behind, however often it is tried; the service connects elsewhere
// afterwards as before.
TEST(RDPConnect, APortWhereNothingListensFailsTheConnectOnly)
{
    // Held for the whole test, so no other program takes the port meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    RecordingDesktops desktops;
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        rdp::RDPConfig c;
        c.Hostname = "127.0.0.1";
        c.Port = port;
        c.Security = "tls";
        auto id = desktops.svc.Connect(c, 1);
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().message().rfind("rdp connect to 127.0.0.1:" + std::to_string(port) + ": freerdp_connect failed: ", 0), 0u)
            << id.error().message();
    }
    ::close(held);
    EXPECT_TRUE(desktops.svc.ListSessions().empty());
    EXPECT_TRUE(desktops.closedNow().empty());

    ClipboardServer server;
    const std::string id = desktops.connect(server.port());
    EXPECT_TRUE(desktops.svc.IsConnected(id));
    EXPECT_TRUE(desktops.svc.Disconnect(id).ok());
}

} // namespace
} // namespace tarnel::app

#include "ai/tool_router.h"

#include <gtest/gtest.h>

namespace tarnel::ai {
namespace {

using nlohmann::json;

// What the router handed the desktop: each pointer or key event in order.
struct Desktop {
    std::vector<std::tuple<int, int, std::uint32_t>> mouse;
    std::vector<std::pair<std::uint32_t, bool>> keys;
    std::string clipboard;
};

// The senders keep a reference to d, so the Desktop must outlive the returned router.
ToolRouter routerOver(Desktop& d, int width = 1920, int height = 1080)
{
    ToolCapabilities caps;
    // The size is captured by value because the getter runs after this function has returned. A
    // 1920 x 1080 frame is 1920 * 1080 * 4 = 8294400 bytes; the cast comes first so that the
    // product is formed in size_t.
    caps.rdpFrameGetter = [=](const std::string&) -> Result<DesktopFrame> {
        return DesktopFrame{std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, 0x80), width, height};
    };
    caps.rdpMouseSender = [&d](const std::string&, int x, int y, std::uint32_t f) {
        d.mouse.emplace_back(x, y, f);
        return ok();
    };
    caps.rdpKeySender = [&d](const std::string&, std::uint32_t code, bool down) {
        d.keys.emplace_back(code, down);
        return ok();
    };
    caps.rdpClipboardSender = [&d](const std::string&, const std::string& text) {
        d.clipboard = text;
        return ok();
    };
    auto buffer = std::make_shared<TerminalBuffer>(200);
    for (int i = 0; i < 120; ++i) buffer->Write("line " + std::to_string(i) + "\n");
    // The lambda shares ownership of the buffer and so keeps it alive. An id other than "known"
    // gets a new, empty buffer, which makes an unknown session read as zero lines and not as an
    // error.
    caps.bufferProvider = [buffer](const std::string& id) {
        return id == "known" ? buffer : std::make_shared<TerminalBuffer>(200);
    };
    return ToolRouter(caps);
}

TEST(ToolRouter, KeysAndCombinationsBecomeScancodesReleasedInReverse)
{
    struct Case {
        const char* key;
        std::vector<std::pair<std::uint32_t, bool>> keys; // empty: refused
    };
    // Names are matched with their case: "Enter" is a key and "enter" is not. A combination is
    // refused when one part is unknown ("Hyper") or the last part is empty ("Ctrl+").
    const Case cases[] = {
        {"Enter", {{0x1C, true}, {0x1C, false}}},
        {"Delete", {{0xE053, true}, {0xE053, false}}},
        {"Ctrl+C", {{0x1D, true}, {0x2E, true}, {0x2E, false}, {0x1D, false}}},
        {"Alt+F4", {{0x38, true}, {0x3E, true}, {0x3E, false}, {0x38, false}}},
        {"Ctrl+Shift+Escape", {{0x1D, true}, {0x2A, true}, {0x01, true}, {0x01, false}, {0x2A, false}, {0x1D, false}}},
        {"enter", {}},
        {"Hyper+A", {}},
        {"Ctrl+", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Desktop d;
        auto out = routerOver(d).Dispatch("rdp_keypress", json{{"sessionId", "s"}, {"key", c.key}}.dump());
        if (c.keys.empty()) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().message(), std::string("unknown key: ") + c.key);
            // The whole combination has to be resolved before the first press, or "Ctrl+" would
            // leave Ctrl held down on the desktop.
            EXPECT_TRUE(d.keys.empty());
        } else {
            ASSERT_TRUE(out.ok()) << out.error().message();
            EXPECT_EQ(d.keys, c.keys);
        }
    }
}

TEST(ToolRouter, PointerEventsLandOnTheDesktopPixelThePictureShows)
{
    Desktop d;
    auto router = routerOver(d); // 1920 x 1080 desktop, shown as 1280 x 720
    // The factor is 1920 / 1280 = 1.5 on both axes, so 640,360 becomes 960,540.
    ASSERT_TRUE(router.Dispatch("rdp_click", R"({"sessionId":"s","x":640,"y":360,"button":"Right"})").ok());
    // 719 * 1.5 is 1078.5, which rounds up to 1079, the last row of the desktop.
    ASSERT_TRUE(router.Dispatch("rdp_scroll", R"({"sessionId":"s","x":0,"y":719,"direction":"down","clicks":2})").ok());
    // "DOWN" is not "down", so the wheel turns the other way, and without "clicks" it turns three
    // notches.
    ASSERT_TRUE(router.Dispatch("rdp_scroll", R"({"sessionId":"s","x":0,"y":0,"direction":"DOWN"})").ok());
    using E = std::tuple<int, int, std::uint32_t>;
    std::vector<E> want{
        // "Right" is not "right": the left button, pressed then released.
        E{960, 540, 0x9000}, E{960, 540, 0x1000},
        // The wheel: a move there, then one notch per click, down as a negative turn.
        E{0, 1079, 0x0800}, E{0, 1079, 0x0388}, E{0, 1079, 0x0388},
        E{0, 0, 0x0800}, E{0, 0, 0x0278}, E{0, 0, 0x0278}, E{0, 0, 0x0278}};
    EXPECT_EQ(d.mouse, want);
}

TEST(ToolRouter, InputIsCheckedAndReadsTakeTheirDefaults)
{
    Desktop d;
    auto router = routerOver(d);
    struct Case {
        const char* tool;
        const char* input;
        const char* error; // nullptr: succeeds
    };
    // An input error is reported before an absent service: "sessionId" as a number fails in
    // parsing, while a well formed terminal_write gets as far as the SSH check. list_sessions
    // succeeds on broken JSON.
    const Case cases[] = {
        {"rdp_click", "{not json", "parse input: invalid JSON"},
        {"rdp_click", R"({"sessionId":"s","x":"10","y":1})", "parse input: x is not an integer"},
        {"terminal_write", R"({"sessionId":5,"text":"x"})", "parse input: sessionId is not a string"},
        {"terminal_write", R"({"sessionId":"s","text":"x"})", "SSH service not available"},
        {"sftp_read", R"({"sessionId":"s","path":"/etc/hosts"})", "SFTP service not available"},
        {"Terminal_Read", R"({})", "unknown tool: Terminal_Read"},
        {"disconnect", R"({"sessionId":"gone"})", "session gone not found in SSH or RDP"},
        {"list_sessions", "{not json", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input);
        auto out = router.Dispatch(c.tool, c.input);
        if (c.error) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().message(), c.error);
        } else {
            EXPECT_TRUE(out.ok());
        }
    }
    auto count = [&](const char* input) { return router.Dispatch("terminal_read", input).value().value["count"].get<int>(); };
    // 50 lines is the default, and a negative count falls back to it. Asking for 500 gives the 120
    // lines there are.
    EXPECT_EQ(count(R"({"sessionId":"known"})"), 50);
    EXPECT_EQ(count(R"({"sessionId":"known","lines":-3})"), 50);
    EXPECT_EQ(count(R"({"sessionId":"known","lines":500})"), 120);
    EXPECT_EQ(count(R"({"sessionId":"never-seen"})"), 0);
    auto last = router.Dispatch("terminal_read", R"({"sessionId":"known","lines":2})").value().value["lines"];
    EXPECT_EQ(last, json({"line 118", "line 119"}));

    // Text is put on the clipboard and pasted with one key combination, so "é" needs no scancode
    // of its own. The comparison of keys relies on the cases above having pressed none.
    ASSERT_TRUE(router.Dispatch("rdp_type", R"({"sessionId":"s","text":"héllo"})").ok());
    EXPECT_EQ(d.clipboard, "héllo");
    EXPECT_EQ(d.keys, (std::vector<std::pair<std::uint32_t, bool>>{{0x1D, true}, {0x2F, true}, {0x2F, false}, {0x1D, false}}));
}

TEST(ToolRouter, AScreenshotIsAScaledPictureWithTheDesktopsSize)
{
    Desktop d;
    // The picture is limited to a width of 1280; its height is 768 * 1280 / 1366 = 719.6, cut to
    // 719.
    auto out = routerOver(d, 1366, 768).Dispatch("rdp_screenshot", R"({"sessionId":"s"})");
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->value["width"], 1366);
    EXPECT_EQ(out->value["height"], 768);
    EXPECT_EQ(out->value["imageWidth"], 1280);
    EXPECT_EQ(out->value["imageHeight"], 719);
    ASSERT_TRUE(out->jpeg);
    ASSERT_GT(out->jpeg->size(), 2u);
    // FF D8 is the marker that opens a JPEG stream.
    EXPECT_EQ((*out->jpeg)[0], 0xFF);
    EXPECT_EQ((*out->jpeg)[1], 0xD8);
    EXPECT_FALSE(out->value.contains("image")); // the picture travels as an image block
}

} // namespace
} // namespace tarnel::ai

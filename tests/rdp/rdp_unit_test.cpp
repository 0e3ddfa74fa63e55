// The RDP pieces that need no server: the frame buffer's clipping, the
// update journal, input flag tables, clipboard text, the clipboard channel's
// exchange, the owners of FreeRDP's instance and events, and the service's
// bookkeeping over a stand-in back end.

#include "app/frame_endpoint.h"
#include "rdp/clipboard_channel.h"
#include "rdp/clipboard_text.h"
#include "rdp/freerdp_backend.h"
#include "rdp/frame_updates.h"
#include "rdp/input_flags.h"
#include "rdp/pixel_buffer.h"
#include "rdp/rdp_service.h"
#include "support/eventually.h"

#include <freerdp/channels/cliprdr.h>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <functional>
#include <future>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tarnel::rdp {
namespace {

// Source pixel (c, r) holds c + 1, r + 1, 7, 255, so every copied pixel
// names where it came from.
std::vector<std::uint8_t> numbered(int w, int h)
{
    // The cast comes first so that the whole product is worked out in size_t, not in int.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            auto* p = &px[(static_cast<std::size_t>(r) * w + c) * 4];
            // Both counters start at 1 so that a copied pixel is never mistaken for the zeroed
            // buffer. A byte holds them only up to column or row 254, after which they wrap to 0;
            // the largest source here is 70 wide.
            p[0] = static_cast<std::uint8_t>(c + 1), p[1] = static_cast<std::uint8_t>(r + 1), p[2] = 7, p[3] = 255;
        }
    return px;
}

// The frame's size, then the update's rectangle in frame coordinates; x and y may be negative, and
// the rectangle may hang over an edge or miss the frame.
struct ClipCase {
    const char* name;
    int frameW, frameH, x, y, w, h;
};

// Paints one numbered source into a fresh buffer per case, then checks every frame pixel: those
// under the update must name their source pixel, all others must still be 0. Checking the whole
// frame is what catches a row that runs on into the next one.
TEST(PixelBuffer, UpdateClipsToTheFrame)
{
    // Worked numbers: with x = -4 the frame's column 0 shows source column 4, so its first byte is
    // 5. With x = 95 only source columns 0 to 4 land, in columns 95 to 99, and column 0 of the
    // next row must stay 0.
    const ClipCase cases[] = {
        {"inside", 100, 10, 3, 2, 10, 2},
        {"left edge cuts the first 4 pixels", 100, 10, -4, 0, 10, 2},
        {"right edge keeps 5 pixels, none wrap", 100, 10, 95, 0, 10, 2},
        {"top edge", 100, 10, 0, -1, 10, 2},
        {"bottom edge", 100, 10, 0, 9, 10, 2},
        {"wholly left", 100, 10, -20, 0, 10, 2},
        {"wholly right", 100, 10, 100, 0, 10, 2},
        {"wholly below", 100, 10, 0, 10, 10, 2},
        {"wider than the frame both sides", 20, 4, -5, -1, 30, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBuffer buf(c.frameW, c.frameH);
        buf.Update(c.x, c.y, c.w, c.h, numbered(c.w, c.h));
        // Expected in the cases that miss the frame too, so a set flag does not prove that a pixel
        // landed.
        EXPECT_TRUE(buf.IsDirty());
        auto frame = buf.GetFrame();
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(c.frameW) * c.frameH * 4);
        for (int r = 0; r < c.frameH; ++r)
            for (int col = 0; col < c.frameW; ++col) {
                const auto* p = &frame[(static_cast<std::size_t>(r) * c.frameW + col) * 4];
                // Maps the frame pixel back to the source. In the last case x = -5 and y = -1, so
                // frame pixel (0, 0) comes from source (5, 1) and must hold 6 and 2.
                int sc = col - c.x, sr = r - c.y;
                bool inside = sc >= 0 && sc < c.w && sr >= 0 && sr < c.h;
                ASSERT_EQ(p[0], inside ? sc + 1 : 0) << "pixel " << col << "," << r;
                ASSERT_EQ(p[1], inside ? sr + 1 : 0) << "pixel " << col << "," << r;
            }
    }
}

// The clipping arithmetic on its own. Sums such as x + w must not be formed in plain int here:
// INT_MAX + 10 or INT_MIN - 1 overflows, which is undefined behaviour in C++.
TEST(PixelBuffer, ClipRectStaysInsideTheFrameWhateverTheNumbers)
{
    // The extremes an int can hold, used to push each edge of a rectangle past what int arithmetic
    // can represent.
    constexpr int MIN = std::numeric_limits<int>::min(), MAX = std::numeric_limits<int>::max();
    struct Case {
        const char* name;
        Rect in;
        // An empty result must equal Rect{} itself, not a rectangle of no width at some position.
        // Two rows worth tracing: width INT_MAX from x = 5 is cut to 100 - 5 = 95, and a rectangle
        // from INT_MIN with size INT_MAX ends at -1, just left of the frame, so nothing remains.
        Rect out; // on a 100 x 100 frame
    } cases[] = {
        {"inside", {10, 20, 30, 40}, {10, 20, 30, 40}},
        {"partly left and above", {-5, -10, 20, 30}, {0, 0, 15, 20}},
        {"partly right and below", {90, 95, 20, 20}, {90, 95, 10, 5}},
        {"covers the frame", {-1, -1, 300, 300}, {0, 0, 100, 100}},
        {"zero width", {10, 10, 0, 5}, {}},
        {"zero height", {10, 10, 5, 0}, {}},
        {"negative width", {50, 50, -10, 5}, {}},
        {"negative height", {50, 50, 5, -10}, {}},
        {"wholly left", {-30, 10, 20, 5}, {}},
        {"wholly right", {100, 10, 20, 5}, {}},
        {"wholly above", {10, -30, 5, 20}, {}},
        {"wholly below", {10, 100, 5, 20}, {}},
        {"x at INT_MIN, width -1", {MIN, 0, -1, 10}, {}},
        {"y at INT_MIN, height -1", {0, MIN, 10, -1}, {}},
        {"x at INT_MIN, width INT_MAX", {MIN, 0, MAX, 10}, {}},
        {"x at INT_MAX", {MAX, 0, 10, 10}, {}},
        {"y at INT_MAX", {0, MAX, 10, 10}, {}},
        {"width INT_MAX", {5, 5, MAX, 10}, {5, 5, 95, 10}},
        {"height INT_MAX", {5, 5, 10, MAX}, {5, 5, 10, 95}},
        {"width and height INT_MAX at INT_MAX", {MAX, MAX, MAX, MAX}, {}},
        {"width and height INT_MIN", {5, 5, MIN, MIN}, {}},
        {"from INT_MIN over the frame", {MIN, MIN, MAX, MAX}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clipRect(c.in, 100, 100), c.out);
    }
    // No frame at all: nothing is left of anything.
    EXPECT_EQ(clipRect({0, 0, 10, 10}, 0, 0), Rect{});
    // One negative side is enough to make the frame count as none, though the other side is 10.
    EXPECT_EQ(clipRect({0, 0, 10, 10}, -5, 10), Rect{});
}

// Update is told 4 x 2 pixels but handed fewer bytes; it has to stop where the source ends, in the
// middle of a row if need be, and not read past it.
TEST(PixelBuffer, ShortSourceCopiesWhatThereIs)
{
    PixelBuffer buf(10, 2);
    auto src = numbered(4, 2);
    src.resize(4 * 4 + 2 * 4); // the second row has only 2 pixels
    buf.Update(0, 0, 4, 2, src);
    auto f = buf.GetFrame();
    // The index is frame row 1, column 1 in a frame 10 wide. The source pixel there is (1, 1),
    // whose first byte is 1 + 1 = 2.
    EXPECT_EQ(f[(10 + 1) * 4], 2);  // second row, second pixel copied
    EXPECT_EQ(f[(10 + 2) * 4], 0);  // third is not there
    // The flag stays set until somebody clears it; reading the frame above is not relied on to do
    // that.
    buf.ClearDirty();
    EXPECT_FALSE(buf.IsDirty());
}

TEST(PixelBuffer, PublishOfAnotherSizeTakesThatSize)
{
    // Starts with no pixels at all, so the size can only come from Publish.
    PixelBuffer buf(0, 0);
    auto src = numbered(70, 3);
    // Rows are 80 pixels apart but only 70 are picture. The last 10, 40 bytes a row, keep the
    // filler 0xEE, which would show up in the comparison if the copy ignored the stride.
    std::vector<std::uint8_t> strided(static_cast<std::size_t>(80) * 4 * 3, 0xEE);
    for (int r = 0; r < 3; ++r) std::memcpy(&strided[r * 80 * 4], &src[r * 70 * 4], 70 * 4);
    // The list of changed rectangles is empty, yet the whole picture must arrive: when the size
    // changes, the list does not limit what is taken.
    buf.Publish(strided.data(), 70, 3, 80 * 4, {});
    EXPECT_EQ(buf.Width(), 70);
    EXPECT_EQ(buf.Height(), 3);
    EXPECT_EQ(buf.GetFrame(), src); // the stride's trailing bytes stay out
}

TEST(PixelBuffer, PublishTurnsBGRAIntoRGBAAndSeesNoChangeInTheSamePicture)
{
    // Six pixels: four go through the vector path, two through the rest.
    std::vector<std::uint8_t> bgra(6 * 4), rgba(6 * 4);
    // The bytes run from 1 to 24, all different, so a wrong swap of any two channels shows.
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t p = 0; p < 6; ++p) {
        // Bytes 0 and 2 change places, 1 and 3 stay: the first pixel 1, 2, 3, 4 is expected back
        // as 3, 2, 1, 4.
        rgba[p * 4] = bgra[p * 4 + 2];
        rgba[p * 4 + 1] = bgra[p * 4 + 1];
        rgba[p * 4 + 2] = bgra[p * 4];
        rgba[p * 4 + 3] = bgra[p * 4 + 3];
    }
    PixelBuffer buf(0, 0);
    buf.Publish(bgra.data(), 6, 1, 6 * 4, {}, PixelBuffer::Order::BGRA);
    EXPECT_EQ(buf.GetFrame(), rgba);
    // The snapshot must carry the size and RGBA bytes together, converted just as GetFrame
    // converts them.
    const auto snapshot = buf.TakeSnapshot();
    EXPECT_EQ(snapshot.width, 6);
    EXPECT_EQ(snapshot.height, 1);
    EXPECT_EQ(snapshot.rgba, rgba);
    const auto seq = buf.Seq();
    // The rectangle claims that everything changed, but the pixels are the same as last time.
    // Publish has to compare them itself, so a renderer repainting the same picture does not move
    // the sequence number.
    buf.Publish(bgra.data(), 6, 1, 6 * 4, {{0, 0, 6, 1}}, PixelBuffer::Order::BGRA);
    EXPECT_EQ(buf.Seq(), seq); // painted again, nothing differs

    bgra[5 * 4] = 99; // the last pixel's blue
    // Only the rectangle that really changed is named. Blue is byte 0 of a BGRA pixel and byte 2
    // of an RGBA one, hence the + 2 in the check below.
    buf.Publish(bgra.data(), 6, 1, 6 * 4, {{5, 0, 1, 1}}, PixelBuffer::Order::BGRA);
    EXPECT_GT(buf.Seq(), seq);
    EXPECT_EQ(buf.GetFrame()[5 * 4 + 2], 99);

    // A pixel put in by Update is not what the publisher sent last: the
    // same picture published again shows again.
    const std::vector<std::uint8_t> grey{7, 7, 7, 7};
    // All four bytes are 7, so the result does not depend on the byte order Update assumes.
    buf.Update(0, 0, 1, 1, grey);
    // These bytes equal the previous Publish. Comparing only with that would skip pixel 0 and
    // leave the 7s standing; the red expected there is bgra[2].
    buf.Publish(bgra.data(), 6, 1, 6 * 4, {{0, 0, 6, 1}}, PixelBuffer::Order::BGRA);
    EXPECT_EQ(buf.GetFrame()[0], bgra[2]);
}

TEST(InputFlags, KeyEvents)
{
    // The expected split of a scancode: the low byte becomes the code, and anything above 0xFF
    // adds 0x0100 to the flags. Pressing sets 0x4000, releasing 0x8000. So 0xE05B pressed gives
    // 0x4100 with code 0x5B, and 0x100 released gives 0x8100 with code 0.
    struct Case {
        std::uint32_t scancode;
        bool pressed;
        std::uint16_t flags;
        std::uint8_t code;
    } cases[] = {
        {0x1E, true, 0x4000, 0x1E},
        {0x1E, false, 0x8000, 0x1E},
        {0xE05B, true, 0x4100, 0x5B},
        {0xE05B, false, 0x8100, 0x5B},
        {0xE01C, true, 0x4100, 0x1C},
        {0xFF, true, 0x4000, 0xFF},
        {0x100, false, 0x8100, 0x00},
    };
    for (const auto& c : cases) {
        auto k = keyEvent(c.scancode, c.pressed);
        EXPECT_EQ(k.flags, c.flags) << std::hex << c.scancode;
        EXPECT_EQ(k.code, c.code) << std::hex << c.scancode;
    }
}

TEST(InputFlags, WheelGetsAnAmountAndOtherFlagsPass)
{
    // Only a wheel event with an amount of zero gets one filled in. Away is 0x0200 + 0x78, and
    // 0x78 is 120. Toward is 0x0300 + 0x88: the nine low bits are 0x188 = 392, and 392 - 512 =
    // -120.
    struct Case {
        std::uint32_t in, out;
    } cases[] = {
        {0x0200, 0x0278}, // away from the user: +120
        {0x0300, 0x0388}, // toward the user: -120 in 9-bit two's complement
        {0x0278, 0x0278}, // an amount given is kept
        {0x0388, 0x0388},
        {0x0201, 0x0201},
        {0x0400, 0x0478}, // horizontal wheel likewise
        {0x0800, 0x0800}, // move
        {0x9000, 0x9000}, // left down
        {0x1000, 0x1000},
        {0x0100, 0x0100}, // the sign alone is not a wheel event
    };
    for (const auto& c : cases) EXPECT_EQ(mouseFlags(c.in), c.out) << std::hex << c.in;
}

TEST(ClipboardText, RoundTrips)
{
    // back differs from utf8 only for malformed input, where each bad byte turns into its own
    // U+FFFD: the two bytes of the overlong form give two. The literal with 0xFF is written in two
    // pieces because a hex escape would otherwise swallow the following b.
    struct Case {
        const char* name;
        std::string utf8, back;
    } cases[] = {
        {"empty", "", ""},
        {"ascii", "hello", "hello"},
        {"lines become CR LF and back", "a\nb\n", "a\nb\n"},
        {"two- and three-byte", "grüße €", "grüße €"},
        {"astral (surrogate pair)", "x\xF0\x9F\x98\x80y", "x\xF0\x9F\x98\x80y"},
        {"bad byte becomes U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"overlong form refused", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wire = toClipboardUnicode(c.utf8);
        // Even an empty text has its two-byte terminator on the wire; this must hold before the
        // last two bytes are looked at.
        ASSERT_GE(wire.size(), 2u);
        EXPECT_EQ(wire[wire.size() - 1], 0);
        EXPECT_EQ(wire[wire.size() - 2], 0);
        EXPECT_EQ(fromClipboardUnicode(wire.data(), wire.size()), c.back);
    }
    auto crlf = toClipboardUnicode("a\nb");
    // UTF-16 with the low byte first, the line feed widened to CR LF, and the closing NUL: five
    // units, ten bytes.
    EXPECT_EQ(crlf, (std::vector<std::uint8_t>{'a', 0, '\r', 0, '\n', 0, 'b', 0, 0, 0}));
    // Text after the NUL and a lone surrogate.
    std::vector<std::uint8_t> wire = {'o', 0, 'k', 0, 0x00, 0xD8, 0, 0, 'x', 0};
    // The unit 0xD800 has no second half before the NUL, so it becomes U+FFFD. The x stands after
    // the NUL and must not appear.
    EXPECT_EQ(fromClipboardUnicode(wire.data(), wire.size()), "ok\xEF\xBF\xBD");
}

// A clipboard channel as FreeRDP hands it over, writing down what the
// client sends instead of sending it.
struct RecordingCliprdr {
    CliprdrClientContext c{}; // first: the send procedures get its address
    // Names of the calls made, in order, until take() empties it.
    std::vector<std::string> sent;
    // The format ids of each list the client announced. Like dataSent, this is not emptied by
    // take().
    std::vector<std::vector<UINT32>> formatLists;
    std::vector<std::uint8_t> dataSent;

    // The context holds plain C function pointers, so the lambdas may capture nothing; each one
    // finds its recorder again through the context it is passed.
    RecordingCliprdr()
    {
        c.ClientCapabilities = [](CliprdrClientContext* c, const CLIPRDR_CAPABILITIES*) { return note(c, "capabilities"); };
        c.ClientFormatList = [](CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) {
            // The ids are copied out because the recorder keeps them after the call has returned.
            std::vector<UINT32> ids;
            for (UINT32 i = 0; i < list->numFormats; ++i) ids.push_back(list->formats[i].formatId);
            self(c)->formatLists.push_back(ids);
            return note(c, "format list");
        };
        c.ClientFormatListResponse = [](CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
            return note(c, "format list response");
        };
        c.ClientFormatDataRequest = [](CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* r) {
            return note(c, "data request " + std::to_string(r->requestedFormatId));
        };
        c.ClientFormatDataResponse = [](CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* r) {
            const bool ok = r->common.msgFlags & CB_RESPONSE_OK;
            // A refusal leaves the last data in place, which lets a test check the data after a
            // later request was turned down.
            if (ok) self(c)->dataSent.assign(r->requestedFormatData, r->requestedFormatData + r->common.dataLen);
            return note(c, ok ? "data response" : "data response fail");
        };
    }
    // Valid only while c is the first member, so that both have the same address, and only for a
    // context that sits inside a RecordingCliprdr.
    static RecordingCliprdr* self(CliprdrClientContext* c) { return reinterpret_cast<RecordingCliprdr*>(c); }
    // Reports success every time, so the channel under test never sees a send fail.
    static UINT note(CliprdrClientContext* c, std::string what)
    {
        self(c)->sent.push_back(std::move(what));
        return CHANNEL_RC_OK;
    }
    // Hands over what was sent since the last take and starts an empty list, so each check sees
    // only the calls of its own step.
    std::vector<std::string> take() { return std::exchange(sent, {}); }
    // Plays the server's part by calling the procedure that Attach put into the context. Before
    // Attach that pointer is null, as c starts zeroed. The list points into a local vector and
    // holds only during the call.
    UINT serverFormats(std::vector<UINT32> ids)
    {
        std::vector<CLIPRDR_FORMAT> formats(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) formats[i].formatId = ids[i];
        CLIPRDR_FORMAT_LIST list{};
        list.numFormats = static_cast<UINT32>(formats.size());
        list.formats = formats.data();
        return c.ServerFormatList(&c, &list);
    }
    // Asks for the client's clipboard in one format; the answer, if any, lands in sent and
    // dataSent before this returns if the channel replies within the call, as the tests expect.
    UINT serverAsks(UINT32 format)
    {
        CLIPRDR_FORMAT_DATA_REQUEST request{};
        request.requestedFormatId = format;
        return c.ServerFormatDataRequest(&c, &request);
    }
    // flags says whether the server could deliver, CB_RESPONSE_OK or CB_RESPONSE_FAIL. The bytes
    // stay the caller's and are only pointed to.
    UINT serverSends(const std::vector<std::uint8_t>& data, UINT16 flags)
    {
        CLIPRDR_FORMAT_DATA_RESPONSE response{};
        response.common.msgFlags = flags;
        response.common.dataLen = static_cast<UINT32>(data.size());
        response.requestedFormatData = data.data();
        return c.ServerFormatDataResponse(&c, &response);
    }
};

// One conversation from start to end: each step relies on the state the earlier ones left, such as
// the text offered last, the server's last format list and whether sync is on. Steps cannot be
// reordered or dropped singly.
TEST(ClipboardChannel, OffersTextOnceReadyAndAsksOnlyForText)
{
    using Sent = std::vector<std::string>;
    RecordingCliprdr server;
    ClipboardChannel channel;
    std::vector<std::string> received;
    channel.SetReceiver([&](const std::string& text) { received.push_back(text); });

    // Offered before the channel is there: kept, and announced when it is ready.
    EXPECT_EQ(channel.Offer("early").error().message(), "the server offers no clipboard channel");
    // Attaching alone is not enough to send: until the server says it is ready, an offer still
    // reports an error but replaces the text that was kept.
    channel.Attach(&server.c);
    EXPECT_EQ(server.c.custom, &channel);
    EXPECT_EQ(channel.Offer("early\nline").error().message(), "the server offers no clipboard channel");
    EXPECT_TRUE(server.take().empty());
    CLIPRDR_MONITOR_READY ready{};
    ASSERT_EQ(server.c.MonitorReady(&server.c, &ready), CHANNEL_RC_OK);
    // The order matters: capabilities go out before the first list. The list follows at once only
    // because a text is waiting.
    EXPECT_EQ(server.take(), (Sent{"capabilities", "format list"}));
    EXPECT_EQ(server.formatLists.back(), std::vector<UINT32>{CF_UNICODETEXT});

    // The server asks for what was offered; only text is given.
    struct Ask {
        UINT32 format;
        // A format that was not offered is answered with a failure, not with silence, so the
        // server is not left waiting.
        Sent reply;
    } asks[] = {{CF_UNICODETEXT, {"data response"}}, {CF_TEXT, {"data response fail"}}};
    for (const Ask& a : asks) {
        SCOPED_TRACE(a.format);
        ASSERT_EQ(server.serverAsks(a.format), CHANNEL_RC_OK);
        EXPECT_EQ(server.take(), a.reply);
    }
    // The second offer won, and its line feed goes out as CR LF with a closing NUL.
    EXPECT_EQ(server.dataSent, toClipboardUnicode("early\nline"));

    // The server's own list is answered; its text is asked for only while
    // the clipboard is synced, and at once when sync is switched on.
    ASSERT_EQ(server.serverFormats({CF_TEXT, CF_UNICODETEXT}), CHANNEL_RC_OK);
    EXPECT_EQ(server.take(), (Sent{"format list response"}));
    channel.SetSync(true);
    // The channel remembered that the server's last list had text in it. 13 is the number of
    // CF_UNICODETEXT, the only format it asks for.
    EXPECT_EQ(server.take(), (Sent{"data request 13"}));
    channel.SetSync(true); // no change: not asked again
    EXPECT_TRUE(server.take().empty());
    // With sync on, every list is acknowledged, even an empty one, and the request for text
    // follows the acknowledgement only if the list has CF_UNICODETEXT.
    struct Offered {
        const char* name;
        std::vector<UINT32> formats;
        Sent reply;
    } offers[] = {
        {"text among others", {CF_TEXT, CF_UNICODETEXT}, {"format list response", "data request 13"}},
        {"no text", {CF_DIB}, {"format list response"}},
        {"empty", {}, {"format list response"}},
    };
    for (const Offered& o : offers) {
        SCOPED_TRACE(o.name);
        ASSERT_EQ(server.serverFormats(o.formats), CHANNEL_RC_OK);
        EXPECT_EQ(server.take(), o.reply);
    }

    // What comes back reaches the receiver; a failed answer does not, nor
    // one larger than the limit as it comes (UTF-16, before converting).
    std::vector<std::uint8_t> atLimit(ClipboardChannel::MaxServerData, 0), overLimit(ClipboardChannel::MaxServerData + 2, 0);
    // The loops leave the last two bytes zero as the terminator. A buffer of 10 bytes would get 10
    // / 2 - 1 = 4 letters, the same sum the check on received uses. overLimit is longer by a
    // single UTF-16 unit, so the limit itself is pinned.
    for (std::size_t i = 0; i + 2 < atLimit.size(); i += 2) atLimit[i] = 'a';
    for (std::size_t i = 0; i + 2 < overLimit.size(); i += 2) overLimit[i] = 'b';
    ASSERT_EQ(server.serverSends(toClipboardUnicode("from\nthe server"), CB_RESPONSE_OK), CHANNEL_RC_OK);
    // Dropped answers still return CHANNEL_RC_OK: a failed or oversized one must not end the
    // session.
    ASSERT_EQ(server.serverSends(toClipboardUnicode("never"), CB_RESPONSE_FAIL), CHANNEL_RC_OK);
    ASSERT_EQ(server.serverSends(overLimit, CB_RESPONSE_OK), CHANNEL_RC_OK);
    ASSERT_EQ(server.serverSends(atLimit, CB_RESPONSE_OK), CHANNEL_RC_OK);
    // Four answers went in and two came out. The one at the limit came after both dropped ones, so
    // a drop does not stop later text either.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "from\nthe server");
    EXPECT_EQ(received[1], std::string(ClipboardChannel::MaxServerData / 2 - 1, 'a'));
    received.clear();

    // Switched off: nothing asked for, and an answer still on its way is dropped.
    channel.SetSync(false);
    ASSERT_EQ(server.serverFormats({CF_UNICODETEXT}), CHANNEL_RC_OK);
    EXPECT_EQ(server.take(), (Sent{"format list response"}));
    // Marked as a success by the server, so being switched off is the only reason left to drop it.
    ASSERT_EQ(server.serverSends(toClipboardUnicode("late"), CB_RESPONSE_OK), CHANNEL_RC_OK);
    EXPECT_TRUE(received.empty());

    // A later offer goes out at once, and is what the server gets next.
    ASSERT_TRUE(channel.Offer("later").ok());
    // Sync is off here, yet the offer goes out: the switch governs only text coming from the
    // server. Capabilities are not sent a second time.
    EXPECT_EQ(server.take(), (Sent{"format list"}));
    EXPECT_EQ(server.formatLists.back(), std::vector<UINT32>{CF_UNICODETEXT});
    ASSERT_EQ(server.serverAsks(CF_UNICODETEXT), CHANNEL_RC_OK);
    EXPECT_EQ(server.dataSent, toClipboardUnicode("later"));
    // Throws away the recorded data response so that the last check sees only what is sent after
    // Detach.
    server.take();

    // Detached (the connection is going): nothing more goes out.
    channel.Detach();
    EXPECT_EQ(channel.Offer("after").error().message(), "the server offers no clipboard channel");
    // The context can still be called after Detach. The procedure must cope with that: it answers
    // OK and sends its capabilities, but announces no text and does not make the channel ready
    // again.
    ASSERT_EQ(server.c.MonitorReady(&server.c, &ready), CHANNEL_RC_OK);
    EXPECT_EQ(channel.Offer("after").error().message(), "the server offers no clipboard channel");
    EXPECT_EQ(server.take(), (Sent{"capabilities"}));
}

// What the receiver throws stays out of FreeRDP: the call fails (which ends
// the session) and the session is told why in a sentence.
TEST(ClipboardChannel, AThrowingReceiverFailsTheCallNotTheProcess)
{
    // fault is what the receiver throws, reason the sentence the session must be given. The
    // integer is there because it does not derive from std::exception, so a handler for that type
    // alone would let it through.
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string reason;
    } cases[] = {
        {"an error", [] { throw std::runtime_error("receiver failed"); }, "The session ended after an internal error."},
        {"no memory", [] { throw std::bad_alloc(); }, "The session ended because the program ran out of memory."},
        {"not even an exception", [] { throw 7; }, "The session ended after an internal error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCliprdr server;
        std::vector<std::string> failures;
        // The constructor's callback is how the channel reports why the session has to end.
        ClipboardChannel channel([&](const std::string& why) { failures.push_back(why); });
        channel.SetReceiver([&](const std::string&) { c.fault(); });
        channel.Attach(&server.c);
        // Without sync the text would be dropped before it reached the receiver, and nothing would
        // be thrown.
        channel.SetSync(true);
        // Any code but success will do; the test does not fix which one.
        EXPECT_NE(server.serverSends(toClipboardUnicode("text"), CB_RESPONSE_OK), static_cast<UINT>(CHANNEL_RC_OK));
        // Exactly one report for one failure, in general words: the text inside the exception is
        // not passed on.
        EXPECT_EQ(failures, std::vector<std::string>{c.reason});
    }
}

TEST(RDPSecurity, OnlyTheThreeNamesAndLegacyOnlyByItsOwn)
{
    // Names must match whole and in lower case, without trimming; an empty setting means nla. The
    // last row holds four characters, the fourth a NUL: a comparison that stopped at the NUL would
    // take it for rdp.
    struct Case {
        std::string security;
        std::optional<SecurityMode> mode; // none: refused
    } cases[] = {
        {"", SecurityMode::Nla},
        {"nla", SecurityMode::Nla},
        {"tls", SecurityMode::Tls},
        {"rdp", SecurityMode::Rdp},
        {"RDP", std::nullopt},
        {" rdp", std::nullopt},
        {"legacy", std::nullopt},
        {std::string("rdp\0", 4), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.security);
        auto mode = securityMode(c.security);
        // Must stop the test on a mismatch, since the next lines read the value or the error
        // depending on it.
        ASSERT_EQ(mode.ok(), c.mode.has_value());
        if (c.mode) EXPECT_EQ(*mode, *c.mode);
        else EXPECT_EQ(mode.error().message(), "The RDP security \"" + c.security + "\" is not one of nla, tls or rdp.");
    }

    // Options that are empty, not JSON or not an object count as asking for nothing. A security
    // member that is there but is not a text is an error, null included, so a broken setting does
    // not quietly turn into the default.
    struct Option {
        const char* options;
        std::string security; // what the connection asks for
        std::string error;
    } options[] = {
        {"", "", ""},
        {"{}", "", ""},
        {"not json", "", ""},
        {"[\"rdp\"]", "", ""},
        {R"({"security":"rdp"})", "rdp", ""},
        {R"({"security":"tls","other":1})", "tls", ""},
        {R"({"security":null})", "", "The connection's RDP security setting is not a text."},
        {R"({"security":true})", "", "The connection's RDP security setting is not a text."},
    };
    for (const Option& o : options) {
        SCOPED_TRACE(o.options);
        auto security = securityOption(o.options);
        if (o.error.empty()) {
            ASSERT_TRUE(security.ok()) << security.error().message();
            EXPECT_EQ(*security, o.security);
        } else {
            ASSERT_FALSE(security.ok());
            EXPECT_EQ(security.error().message(), o.error);
        }
    }
}

// Unlike the security setting, a null domain counts as none given; a number or an object is still
// refused.
TEST(RDPDomainOption, TheConnectionsDomainWhenItNamesOne)
{
    struct Case {
        const char* options;
        std::string domain;
        std::string error;
    } cases[] = {
        {"", "", ""},
        {"not json", "", ""},
        {"[\"CORP\"]", "", ""},
        {R"({"security":"tls"})", "", ""},
        {R"({"domain":null})", "", ""},
        {R"({"domain":"CORP","desktopSize":{"width":800,"height":600}})", "CORP", ""},
        {R"({"domain":7})", "", "The connection's Windows domain is not a text."},
        {R"({"domain":{"name":"CORP"}})", "", "The connection's Windows domain is not a text."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        auto domain = domainOption(c.options);
        if (c.error.empty()) {
            ASSERT_TRUE(domain.ok()) << domain.error().message();
            EXPECT_EQ(*domain, c.domain);
        } else {
            ASSERT_FALSE(domain.ok());
            EXPECT_EQ(domain.error().message(), c.error);
        }
    }
}

// Each side is held to the limit on its own, so 8192 x 8192 passes and one pixel more on either
// side does not.
TEST(RDPDesktopSize, RefusedOutsideOneTo8192)
{
    struct Case {
        // Wide enough to hold any 32-bit unsigned size as it is: 4294967295 squeezed into an int
        // would typically turn into -1 and get the wrong message. Zero and negative sizes have a
        // sentence of their own.
        long long w, h;
        std::string refusal;
    } cases[] = {
        {1, 1, ""},
        {1920, 1080, ""},
        {8192, 8192, ""},
        {8193, 8192, "The server asked for a desktop of 8193 x 8192 pixels, larger than the 8192 x 8192 the program accepts."},
        {8192, 8193, "The server asked for a desktop of 8192 x 8193 pixels, larger than the 8192 x 8192 the program accepts."},
        {4294967295LL, 2, "The server asked for a desktop of 4294967295 x 2 pixels, larger than the 8192 x 8192 the program accepts."},
        {0, 600, "The server asked for a desktop of 0 x 600 pixels, which cannot be shown."},
        {800, 0, "The server asked for a desktop of 800 x 0 pixels, which cannot be shown."},
        {-1, 600, "The server asked for a desktop of -1 x 600 pixels, which cannot be shown."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        EXPECT_EQ(desktopSizeRefusal(c.w, c.h), c.refusal);
    }
}

TEST(FreeRDPOwners, InstanceContextAndEventAreFreedOnce)
{
    auto lib = FreeRDPLibrary::Load({});
    // Needs the real libraries; on a machine without them the test is skipped, not failed.
    if (!lib.ok()) GTEST_SKIP() << lib.error().message();

    // A context larger than FreeRDP's own, zeroed past it, for the back end's pointer.
    struct Extended {
        // Has to come first: the context pointer is cast to Extended, so FreeRDP's own part must
        // start at the same address.
        rdpContext common;
        void* extra[4];
    };
    FreeRDPInstance instance(*lib);
    ASSERT_TRUE(instance);
    // A size too small for FreeRDP's own part is refused before anything is allocated, which the
    // null context below confirms.
    EXPECT_FALSE(instance.newContext(sizeof(rdpContext) - 1));
    EXPECT_EQ(instance->context, nullptr);
    ASSERT_TRUE(instance.newContext(sizeof(Extended)));
    ASSERT_NE(instance->context, nullptr);
    // FreeRDP's callbacks are given the context, and this link leads from it back to the instance.
    EXPECT_EQ(instance->context->instance, instance.get());
    for (void* p : reinterpret_cast<Extended*>(instance->context)->extra) EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(instance.newContext(sizeof(Extended))) << "a second context would leak the first";

    // Moves hand over; the one left behind frees nothing.
    freerdp* raw = instance.get();
    FreeRDPInstance moved(std::move(instance));
    // Looking at the moved-from owner is deliberate: it must be empty, or both would free the same
    // instance.
    EXPECT_FALSE(instance);
    EXPECT_EQ(moved.get(), raw);
    FreeRDPInstance other(*lib);
    // Gives other something of its own to lose, so the assignment below has to free before it
    // takes over.
    ASSERT_TRUE(other.newContext(sizeof(rdpContext)));
    other = std::move(moved); // frees other's own instance and context first
    EXPECT_EQ(other.get(), raw);
    // Called twice on purpose: the second call finds nothing to free and must do nothing.
    other.reset();
    other.reset();
    EXPECT_FALSE(other);

    // The wake event: not set at first, stays set once set (manual reset).
    WinPREvent event(*lib);
    ASSERT_TRUE(event);
    // The raw handle is kept to recognise the event after it moves. It is of no use once kept is
    // assigned below, since that closes it.
    HANDLE h = event.get();
    // A timeout of 0 looks at the event without blocking.
    auto signalled = [&] { return (*lib)->WaitForMultipleObjects(1, &h, FALSE, 0) == WAIT_OBJECT_0; };
    EXPECT_FALSE(signalled());
    ASSERT_TRUE(event.set());
    // Asked twice in a row because an event that resets itself would be cleared by the first
    // successful wait and fail the second.
    EXPECT_TRUE(signalled());
    EXPECT_TRUE(signalled());
    WinPREvent kept(std::move(event));
    EXPECT_FALSE(event);
    // Setting an empty owner reports false.
    EXPECT_FALSE(event.set());
    EXPECT_EQ(kept.get(), h);
    kept = WinPREvent(*lib); // closes h
    EXPECT_NE(kept.get(), nullptr);
    kept.reset();
    EXPECT_FALSE(kept);
}

// A policy under which each change is sent raw at once, so tests can compare exact bytes. A gap
// must be shorter than movingWithin to count as motion, and none is shorter than zero.
FrameUpdatePolicy stillPolicy()
{
    FrameUpdatePolicy p;
    p.movingWithin = std::chrono::milliseconds(0); // nothing counts as moving
    return p;
}

// Walks one view through its requests, passing back the seq it got each time. That seq tells the
// updater what the view already shows.
TEST(FrameUpdater, FullThenDeltaThenNothing)
{
    auto buf = std::make_shared<PixelBuffer>(200, 100);
    FrameUpdater up(buf, stillPolicy());

    // A seq of 0 means that the view has nothing yet, so the whole frame comes, and a wait of 0
    // returns at once.
    auto full = up.Get(0, 0);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->width, 200);
    EXPECT_EQ(full->height, 100);
    // Adding up areas checks that 200 x 100 pixels arrive without fixing how the frame is cut into
    // rectangles.
    long long area = 0;
    for (const auto& r : full->rects) {
        EXPECT_EQ(r.format, "raw");
        EXPECT_EQ(r.data.size(), static_cast<std::size_t>(r.w) * r.h * 4);
        area += static_cast<long long>(r.w) * r.h;
    }
    EXPECT_EQ(area, 200 * 100);

    buf->Update(130, 70, 5, 5, numbered(5, 5));
    auto delta = up.Get(full->seq, 1000);
    ASSERT_TRUE(delta.ok());
    EXPECT_GT(delta->seq, full->seq);
    ASSERT_EQ(delta->rects.size(), 1u);
    // The data holds the rectangle only, 64 pixels a row, so positions count from its corner (128,
    // 64): pixel (130, 70) is row 6, column 2, at byte (6 * 64 + 2) * 4 = 1544.
    const auto& r = delta->rects[0];
    // Changes are tracked in tiles of 64 x 64. Column 130 falls in 128 to 191 and row 70 in 64 to
    // 127; the frame ends at row 100, which leaves a height of 36.
    EXPECT_EQ((Rect{r.x, r.y, r.w, r.h}), (Rect{128, 64, 64, 36})); // the one tile, clipped to the frame
    // Pixel (130, 70) is the source's first one.
    EXPECT_EQ(r.data[((70 - 64) * 64 + 2) * 4], 1);

    // Waits the full 50 ms for a change that does not come; the answer then keeps the seq and has
    // no rectangles.
    auto none = up.Get(delta->seq, 50);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->seq, delta->seq);
    EXPECT_TRUE(none->rects.empty());

    // A seq this updater did not serve last: everything again.
    auto again = up.Get(full->seq, 0);
    ASSERT_TRUE(again.ok());
    long long againArea = 0;
    for (const auto& x : again->rects) againArea += static_cast<long long>(x.w) * x.h;
    EXPECT_EQ(againArea, 200 * 100);
}

// Shows that the change itself ends the wait. Painting before the poll waits would only show that
// an earlier change is noticed.
TEST(FrameUpdater, LongPollWakesOnChange)
{
    auto buf = std::make_shared<PixelBuffer>(64, 64);
    FrameUpdater up(buf, stillPolicy());
    auto first = up.Get(0, 0);
    ASSERT_TRUE(first.ok());
    // An ASSERT in here leaves only this thread's function. Nothing is painted then, so the poll
    // ends without rectangles and the last check fails.
    std::thread painter([&] {
        // Paints only once the poll is parked waiting for a change.
        ASSERT_TRUE(tarnel::testing::eventually([&] { return buf->Waiting() == 1; }));
        buf->Update(0, 0, 1, 1, numbered(1, 1));
    });
    auto next = up.Get(first->seq, 1000 * 60); // capped at the policy's limit
    // Joined before the next ASSERT, because that may return from the test, and destroying a
    // thread that was not joined ends the process.
    painter.join();
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(next->rects.empty());
}

TEST(FrameUpdater, ClosedBufferEndsTheWait)
{
    auto buf = std::make_shared<PixelBuffer>(64, 64);
    FrameUpdatePolicy p = stillPolicy();
    // Both the policy's cap and the request are an hour, so the test finishes in time only if
    // closing ends the wait.
    p.maxWaitMs = 60 * 60 * 1000;
    FrameUpdater up(buf, p);
    auto first = up.Get(0, 0);
    // Closed before the request is made: the wait has to look at the closed state and not rely on
    // being woken by it.
    buf->Close();
    auto next = up.Get(first->seq, 60 * 60 * 1000);
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->rects.empty());
}

// Lossy pictures while an area moves, then one exact copy once it rests. The two halves use
// separate updaters on one buffer, since each has its own policy and its own record of what it
// served.
TEST(FrameUpdater, MovingAreasGoLossyThenExact)
{
    auto buf = std::make_shared<PixelBuffer>(256, 128);
    FrameUpdatePolicy p;
    p.movingWithin = std::chrono::hours(1); // changed twice counts as moving
    p.movingFor = std::chrono::hours(1);    // ...however slowly the test runs
    p.refreshAfter = std::chrono::hours(1);
    // 16384 pixels; the whole frame has 32768 and so is large enough for JPEG.
    p.jpegMinPixels = 128 * 128;
    FrameUpdater up(buf, p);
    auto base = up.Get(0, 0);
    ASSERT_TRUE(base.ok());

    std::vector<std::uint8_t> grey(static_cast<std::size_t>(256) * 128 * 4, 0x80);
    buf->Update(0, 0, 256, 128, grey);
    // The same bytes again still count as a second change: Update does not compare as Publish
    // does. Two changes close together are what makes the area count as moving.
    buf->Update(0, 0, 256, 128, grey);
    auto moving = up.Get(base->seq, 0);
    ASSERT_TRUE(moving.ok());
    ASSERT_EQ(moving->rects.size(), 1u);
    EXPECT_EQ(moving->rects[0].format, "jpeg");
    EXPECT_EQ(moving->rects[0].w, 256);
    // Every JPEG stream starts with the bytes FF D8.
    EXPECT_EQ(moving->rects[0].data[0], 0xFF); // SOI marker
    EXPECT_EQ(moving->rects[0].data[1], 0xD8);

    // Not still long enough yet: nothing to resend.
    auto early = up.Get(moving->seq, 0);
    ASSERT_TRUE(early.ok());
    EXPECT_TRUE(early->rects.empty());

    // Still for long enough: the lossy area comes again, exact.
    FrameUpdatePolicy refresh = p;
    refresh.refreshAfter = std::chrono::milliseconds(0);
    // Created after the painting and still served a JPEG below, so the times of the changes are
    // kept by the buffer, not by the updater.
    FrameUpdater up2(buf, refresh);
    auto b2 = up2.Get(0, 0); // the whole frame, moving: lossy
    ASSERT_TRUE(b2.ok());
    ASSERT_EQ(b2->rects.size(), 1u);
    EXPECT_EQ(b2->rects[0].format, "jpeg");
    auto exact = up2.Get(b2->seq, 1000);
    ASSERT_TRUE(exact.ok());
    // The picture did not change, only the quality in which the view has it, so the seq stays the
    // same although a rectangle is sent. A view must not skip an answer just because its seq is
    // known.
    EXPECT_EQ(exact->seq, b2->seq);
    ASSERT_EQ(exact->rects.size(), 1u);
    EXPECT_EQ(exact->rects[0].format, "raw");
    EXPECT_EQ(exact->rects[0].data, grey);
    // The exact copy is sent once; after it the area no longer counts as lossy.
    auto done = up2.Get(exact->seq, 0);
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done->rects.empty());
}

// The buffer keeps the renderer's byte order; what reaches a view is RGBA
// either way, whether exact or lossy.
TEST(FrameUpdater, AViewGetsTheColoursTheRendererDrew)
{
    // 128 x 128 is also the value given to jpegMinPixels below, so an area of exactly that size
    // already qualifies for JPEG.
    constexpr int W = 128, H = 128;
    // Red and blue are far apart, 0xE0 against 0x10, so a swapped order cannot hide within the
    // tolerance used below.
    const std::uint8_t red[4] = {0xE0, 0x20, 0x10, 0xFF}; // RGBA
    for (auto order : {PixelBuffer::Order::RGBA, PixelBuffer::Order::BGRA}) {
        for (bool lossy : {false, true}) {
            SCOPED_TRACE(std::string(order == PixelBuffer::Order::BGRA ? "BGRA" : "RGBA") + (lossy ? ", JPEG" : ", raw"));
            std::vector<std::uint8_t> frame(static_cast<std::size_t>(W) * H * 4);
            for (std::size_t i = 0; i < frame.size(); i += 4) {
                const bool swap = order == PixelBuffer::Order::BGRA;
                frame[i] = swap ? red[2] : red[0];
                frame[i + 1] = red[1];
                frame[i + 2] = swap ? red[0] : red[2];
                frame[i + 3] = red[3];
            }
            auto buf = std::make_shared<PixelBuffer>(0, 0);
            FrameUpdatePolicy p;
            // The only setting that differs between the two runs: with an hour the second picture
            // counts as movement, with zero nothing does.
            p.movingWithin = lossy ? std::chrono::hours(1) : std::chrono::milliseconds(0);
            p.movingFor = std::chrono::hours(1);
            p.refreshAfter = std::chrono::hours(1);
            p.jpegMinPixels = W * H;
            FrameUpdater up(buf, p);
            // Publish ignores a picture equal to the last one, so two different pictures are
            // needed to get two changes.
            const std::vector<std::uint8_t> black(frame.size(), 0);
            buf->Publish(black.data(), W, H, W * 4, {}, order);
            buf->Publish(frame.data(), W, H, W * 4, {{0, 0, W, H}}, order); // changed twice: moving
            auto u = up.Get(0, 0);
            ASSERT_TRUE(u.ok());
            ASSERT_EQ(u->rects.size(), 1u);
            const auto& r = u->rects[0];
            ASSERT_EQ(r.format, lossy ? "jpeg" : "raw");
            std::vector<std::uint8_t> rgba(static_cast<std::size_t>(W) * H * 4);
            if (lossy) {
                tjhandle tj = tjInitDecompress();
                // Decoded into RGBA, the order the raw data has, so both branches meet in the same
                // comparison. A result of 0 means success.
                ASSERT_EQ(tjDecompress2(tj, r.data.data(), r.data.size(), rgba.data(), W, W * 4, H, TJPF_RGBA, 0), 0);
                tjDestroy(tj);
            } else {
                rgba = r.data;
            }
            // The middle pixel, away from the picture's edges.
            const std::size_t mid = (static_cast<std::size_t>(H / 2) * W + W / 2) * 4;
            // JPEG does not give back exact values, hence the tolerance of 8. Alpha is left out
            // because JPEG carries none.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgba[mid + c], red[c], 8) << "channel " << c;
            // GetFrame converts as well: it gives red first whichever order the buffer keeps.
            EXPECT_EQ(buf->GetFrame()[mid], red[0]);
        }
    }
}

// A view that comes back late (busy drawing the last picture) still gets a
// moving area lossy, as long as it moved within movingFor; after that it
// comes exact. Time is the buffer's, moved by hand.
TEST(FrameUpdater, AViewThatFallsBehindAMovingPictureGetsItLossy)
{
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::milliseconds apart;    // between the two changes
        std::chrono::milliseconds late;     // from the last change to the view's request
        std::chrono::milliseconds movingFor;
        const char* format;
    };
    // Both limits are exclusive. A request 200 ms after the last change is lossy with movingFor at
    // 201 ms and exact at 200 ms; changes 100 ms apart do not count as movement when movingWithin
    // is 100 ms.
    const Case cases[] = {
        {"back-to-back changes, the view well within movingFor", 10ms, 200ms, 10000ms, "jpeg"},
        {"the view just within movingFor", 10ms, 200ms, 201ms, "jpeg"},
        {"the view at movingFor: still since long enough", 10ms, 200ms, 200ms, "raw"},
        {"the view well past movingFor", 10ms, 200ms, 50ms, "raw"},
        {"changes further apart than movingWithin never moved", 100ms, 0ms, 10000ms, "raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Days after the clock's start, so a tile's first change is not
        // "within movingWithin" of the start itself.
        PixelBuffer::Clock::time_point now{std::chrono::hours(24 * 10)};
        // The buffer reads its time through a reference to now, so now must be declared first to
        // outlive it. No real time passes in this test.
        auto buf = std::make_shared<PixelBuffer>(128, 128, [&now] { return now; });
        FrameUpdatePolicy p;
        p.movingWithin = 100ms;
        p.movingFor = c.movingFor;
        p.refreshAfter = std::chrono::hours(1); // no raw resend of its own in the way
        // 4096 pixels, well under the frame's 16384, so size never decides the format here.
        p.jpegMinPixels = 64 * 64;
        FrameUpdater up(buf, p);
        // Taken before the changes, so the later request asks for exactly what those changed.
        auto base = up.Get(0, 0);
        ASSERT_TRUE(base.ok());
        std::vector<std::uint8_t> grey(static_cast<std::size_t>(128) * 128 * 4, 0x80);
        buf->Update(0, 0, 128, 128, grey);
        // Moves the clock between the two paints; the buffer is expected to note the time at each
        // Update.
        now += c.apart;
        buf->Update(0, 0, 128, 128, grey);
        now += c.late; // the view drawing the last picture
        auto late = up.Get(base->seq, 0);
        ASSERT_TRUE(late.ok());
        ASSERT_EQ(late->rects.size(), 1u);
        EXPECT_EQ(late->rects[0].format, c.format);
    }
}

// The binary layout read back field by field, as the page reads it.
std::optional<FrameUpdate> readBinary(const std::vector<std::uint8_t>& b)
{
    // Little-endian. Each byte is widened before the shift, because a plain byte is promoted to
    // int, where a high bit shifted by 24 lands in the sign. It checks no bounds: the caller must
    // have made sure that four bytes are there.
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
               static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
    };
    // The size is tested first, so the tag is not read from a buffer too short to hold it.
    if (b.size() < binaryHeaderSize || std::string(b.begin(), b.begin() + 4) != "TRF1") return std::nullopt;
    FrameUpdate u;
    u.width = static_cast<int>(u32(4));
    u.height = static_cast<int>(u32(8));
    const std::uint32_t count = u32(12);
    // The 64-bit seq comes as two words, the low one first.
    u.seq = u32(16) | static_cast<std::uint64_t>(u32(20)) << 32;
    std::size_t at = binaryHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each rectangle's header has to fit before its fields are read, and its data before they
        // are copied; a cut-off answer gives nullopt rather than half an update.
        if (at + binaryRectHeaderSize > b.size()) return std::nullopt;
        // The format word is 1 for JPEG; any other value is read as raw here.
        FrameRect r{static_cast<int>(u32(at)), static_cast<int>(u32(at + 4)), static_cast<int>(u32(at + 8)),
            static_cast<int>(u32(at + 12)), u32(at + 16) == 1 ? "jpeg" : "raw", {}};
        const std::size_t len = u32(at + 20);
        at += binaryRectHeaderSize;
        if (at + len > b.size()) return std::nullopt;
        r.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
        u.rects.push_back(std::move(r));
    }
    // Bytes left over mean that a count or a length was wrong, so that is refused too.
    if (at != b.size()) return std::nullopt;
    return u;
}

void expectSameUpdate(const FrameUpdate& got, const FrameUpdate& want)
{
    EXPECT_EQ(got.seq, want.seq);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    // Guards the indexing below. It leaves only this function; the calling test goes on, marked as
    // failed.
    ASSERT_EQ(got.rects.size(), want.rects.size());
    for (std::size_t i = 0; i < got.rects.size(); ++i) {
        const auto &g = got.rects[i], &w = want.rects[i];
        EXPECT_EQ((Rect{g.x, g.y, g.w, g.h}), (Rect{w.x, w.y, w.w, w.h})) << i;
        EXPECT_EQ(g.format, w.format) << i;
        EXPECT_EQ(g.data, w.data) << i;
    }
}

TEST(FrameUpdater, BinaryLayoutCarriesWhatTheUpdaterServed)
{
    // Real updates: one raw rectangle, a JPEG one, and a wait that saw nothing.
    auto rawBuf = std::make_shared<PixelBuffer>(64, 64);
    // In this 64 x 64 frame there is a single tile, so the small change further down comes back as
    // one rectangle covering the whole frame.
    FrameUpdater rawUp(rawBuf, stillPolicy());
    auto rawBase = rawUp.Get(0, 0);
    ASSERT_TRUE(rawBase.ok());
    rawBuf->Update(3, 4, 2, 2, numbered(2, 2));
    auto raw = rawUp.Get(rawBase->seq, 1000);
    ASSERT_TRUE(raw.ok());
    auto none = rawUp.Get(raw->seq, 0);
    ASSERT_TRUE(none.ok());

    auto jpegBuf = std::make_shared<PixelBuffer>(256, 128);
    FrameUpdatePolicy moving;
    moving.movingWithin = std::chrono::hours(1);
    moving.movingFor = std::chrono::hours(1);
    moving.jpegMinPixels = 128 * 128;
    FrameUpdater jpegUp(jpegBuf, moving);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(256) * 128 * 4, 0x80);
    jpegBuf->Update(0, 0, 256, 128, grey);
    jpegBuf->Update(0, 0, 256, 128, grey); // changed twice: moving
    auto jpeg = jpegUp.Get(0, 0);
    ASSERT_TRUE(jpeg.ok());

    struct Case {
        const char* name;
        // A reference, not a copy: the updates it names must outlive the loop, as the results held
        // above do.
        const FrameUpdate& update;
        std::size_t rects;
        const char* format;
    };
    for (const Case& c : {Case{"one raw rect", *raw, 1, "raw"}, Case{"one jpeg rect", *jpeg, 1, "jpeg"},
             Case{"no change", *none, 0, ""}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.update.rects.size(), c.rects);
        if (c.rects) {
            EXPECT_EQ(c.update.rects[0].format, c.format);
        }
        auto bytes = encodeBinary(c.update);
        auto back = readBinary(bytes);
        // As the reader refuses short and overlong input, getting a value here also shows that the
        // encoder's counts and lengths add up.
        ASSERT_TRUE(back.has_value());
        expectSameUpdate(*back, c.update);
    }
    EXPECT_EQ(none->seq, raw->seq); // nothing new: the same seq, no rectangles

    // The exact bytes the page parses: little-endian, the seq's high word last.
    FrameUpdate pinned{0x0000000500000007ull, 0x0102, 3, {{1, 2, 1, 1, "jpeg", {0xAA, 0xBB}}}};
    // Both sides could share a mistake in a round trip, so the bytes are fixed here. Width 0x0102
    // becomes 02 01 00 00, and the seq becomes 7 and then 5. The rectangle follows as x, y, w, h,
    // the format (1 for jpeg) and the data length 2: 24 + 24 + 2 = 50 bytes.
    EXPECT_EQ(encodeBinary(pinned), (std::vector<std::uint8_t>{'T', 'R', 'F', '1', 0x02, 0x01, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0,
                                        7, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0,
                                        2, 0, 0, 0, 0xAA, 0xBB}));
}

TEST(FrameUpdater, ANewerRequestEndsTheWaitingOne)
{
    auto buf = std::make_shared<PixelBuffer>(64, 64);
    FrameUpdatePolicy p = stillPolicy();
    // An hour for both cap and request, so a time-out cannot be what ends the wait.
    p.maxWaitMs = 60 * 60 * 1000;
    FrameUpdater up(buf, p);
    auto first = up.Get(0, 0);
    ASSERT_TRUE(first.ok());
    // A viewer that gave up on its long wait and starts over must not queue
    // behind it for an hour: one newer request, made while the first is
    // parked, ends it (the newer one runs only once the first has left).
    auto waiting = std::async(std::launch::async, [&] { return up.Get(first->seq, 60 * 60 * 1000); });
    // The newer request must not be made earlier: if it ran before the other one was waiting, it
    // would have nothing to end.
    ASSERT_TRUE(tarnel::testing::eventually([&] { return buf->Waiting() == 1; }));
    auto again = up.Get(0, 0);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->rects.empty());
    auto ended = waiting.get();
    ASSERT_TRUE(ended.ok());
    // The request that was pushed aside looks just like one that timed out: it succeeds, with no
    // rectangles and the seq it came with, so its caller loses nothing by asking again.
    EXPECT_TRUE(ended->rects.empty());
    EXPECT_EQ(ended->seq, first->seq);
}

// Fixes the text form: the pixels travel as base64, 1, 2, 3, 4 giving AQIDBA==, and the keys come
// out in alphabetical order because nlohmann::json sorts them by default.
TEST(FrameUpdater, JsonShape)
{
    FrameUpdate u{7, 2, 1, {{0, 0, 1, 1, "raw", {1, 2, 3, 4}}}};
    nlohmann::json j = u;
    EXPECT_EQ(j.dump(), R"({"height":1,"rects":[{"data":"AQIDBA==","format":"raw","h":1,"w":1,"x":0,"y":0}],"seq":7,"width":2})");
}

// A back end that records what it is asked.
struct FakeBackend : RDPBackend {
    // Shared with the test, since the service owns the back end and may destroy it while the test
    // still wants to read what it was asked.
    struct Log {
        RDPConfig config;
        std::vector<std::string> calls;
        BackendEvents events;
    };
    std::shared_ptr<Log> log;
    // What Connect will answer, chosen by the test to play a server that accepts or refuses.
    Status connectResult;
    std::shared_ptr<PixelBuffer> buffer = std::make_shared<PixelBuffer>(4, 2);

    FakeBackend(std::shared_ptr<Log> l, Status r) : log(std::move(l)), connectResult(std::move(r)) {}
    Status Connect(const RDPConfig& c) override
    {
        // Records the configuration as it reaches the back end, after the service has filled in
        // its defaults.
        log->config = c;
        return connectResult;
    }
    Status Disconnect() override
    {
        log->calls.push_back("disconnect");
        return ok();
    }
    Result<std::vector<std::uint8_t>> GetFrame() override { return buffer->GetFrame(); }
    // True without condition, so a session reported as not connected can only be the service's own
    // doing.
    bool IsConnected() override { return true; }
    Status SendClipboard(const std::string& t) override
    {
        log->calls.push_back("clip " + t);
        return ok();
    }
    void SetClipboardSync(bool on) override { log->calls.push_back(on ? "sync on" : "sync off"); }
    Status SendKeyEvent(std::uint32_t s, bool p) override
    {
        log->calls.push_back("key " + std::to_string(s) + (p ? " down" : " up"));
        return ok();
    }
    Status SendMouseEvent(int x, int y, std::uint32_t f) override
    {
        log->calls.push_back("mouse " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(f));
        return ok();
    }
    std::shared_ptr<PixelBuffer> Buffer() override { return buffer; }
    // Kept so that a test can raise the events itself, as a real back end would.
    void SetEvents(BackendEvents e) override { log->events = std::move(e); }
};

TEST(RDPService, DefaultsAndBookkeeping)
{
    auto log = std::make_shared<FakeBackend::Log>();
    std::vector<std::string> closed;
    // The service calls the factory to make a back end for a connection; the last argument is told
    // the session's id and the reason when one closes.
    RDPService svc([&] { return std::make_unique<FakeBackend>(log, ok()); }, {},
        [&](const std::string& id, const std::string& why) { closed.push_back(id + " " + why); });

    // Port, size, colour depth and security are left alone so that the checks below see the
    // service's defaults.
    RDPConfig c;
    c.Hostname = "h";
    c.Password = "secret";
    auto id = svc.Connect(c, 42);
    ASSERT_TRUE(id.ok()) << id.error().message();
    EXPECT_EQ(id->size(), 36u);
    EXPECT_EQ(log->config.Port, 3389);
    EXPECT_EQ(log->config.Width, 1920);
    EXPECT_EQ(log->config.Height, 1080);
    EXPECT_EQ(log->config.ColorDepth, 32);
    EXPECT_EQ(log->config.Security, "nla");
    EXPECT_EQ(log->config.Password, "secret");

    auto info = svc.GetSessionInfo(*id);
    ASSERT_TRUE(info.ok());
    nlohmann::json j = *info;
    EXPECT_EQ(j["id"], *id);
    EXPECT_EQ(j["connectionId"], 42);
    EXPECT_EQ(j["config"]["Port"], 3389);
    EXPECT_FALSE(j["config"].contains("Password"));
    // Searches the whole text, so the password may not turn up under another name either.
    EXPECT_EQ(j.dump().find("secret"), std::string::npos);
    // The trailing Z marks the time as UTC.
    EXPECT_TRUE(j["connected"].get<std::string>().ends_with("Z"));

    EXPECT_TRUE(svc.SendMouse(*id, 1, 2, 0x0300).ok());
    EXPECT_TRUE(svc.SendKey(*id, 0xE05B, true).ok());
    EXPECT_TRUE(svc.SendClipboard(*id, "t").ok());
    EXPECT_TRUE(svc.SetClipboardSync(*id, true).ok());
    // Input passes through as given: 0x0300 arrives as 768, with no wheel amount added, and 0xE05B
    // as 57435. Turning these into RDP flags is left to the back end.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"mouse 1,2 768", "key 57435 down", "clip t", "sync on"}));
    EXPECT_EQ(svc.SetClipboardSync("nope", true).error().message(), "session nope not found");
    EXPECT_EQ(svc.GetFrame(*id)->size(), 4u * 2 * 4);
    EXPECT_EQ(svc.ListSessions().size(), 1u);

    log->events.closed("gone"); // the back end's events name the session
    EXPECT_EQ(closed, (std::vector<std::string>{*id + " gone"}));

    EXPECT_TRUE(svc.Disconnect(*id).ok());
    // The first call removed the session, so the second is an error and not a silent success.
    auto again = svc.Disconnect(*id);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "session " + *id + " not found");
    // An unknown session is simply not connected; this call has no error to return, unlike the
    // others.
    EXPECT_FALSE(svc.IsConnected(*id));
    EXPECT_EQ(svc.SendKey("nope", 1, true).error().message(), "session nope not found");
    EXPECT_EQ(svc.GetFrameUpdate("nope", 0, 0).error().message(), "session nope not found");
}

TEST(RDPService, FailedConnectRegistersNothing)
{
    auto log = std::make_shared<FakeBackend::Log>();
    RDPService svc([&] { return std::make_unique<FakeBackend>(log, Error("refused")); });
    RDPConfig c;
    c.Hostname = "h";
    auto id = svc.Connect(c, 1);
    ASSERT_FALSE(id.ok());
    // The service puts the address in front of the back end's reason, with the default port it had
    // filled in.
    EXPECT_EQ(id.error().message(), "rdp connect to h:3389: refused");
    EXPECT_TRUE(svc.ListSessions().empty());
}

FreeRDPOptions optionsWith(LibraryNames libs)
{
    FreeRDPOptions o;
    o.libraries = std::move(libs);
    return o;
}

TEST(FreeRDPBackend, MissingLibraryFailsTheConnectOnly)
{
    // expect is only the start of the message: after it comes the system loader's own wording,
    // which varies. The last case names the winpr library as the core one; that loads, but has no
    // freerdp_new, so the missing procedure is reported instead of a missing file.
    struct Case {
        const char* name;
        LibraryNames libs;
        std::string expect;
    } cases[] = {
        {"core", {"libfreerdp-missing.so.3", "libfreerdp-client3.so.3", "libwinpr3.so.3"},
         "remote desktops need FreeRDP 3: install the libfreerdp-client3-3 package (load libfreerdp-missing.so.3: "},
        {"winpr", {"libfreerdp3.so.3", "libfreerdp-client3.so.3", "libwinpr-missing.so.3"},
         "remote desktops need FreeRDP 3: install the libfreerdp-client3-3 package (load libwinpr-missing.so.3: "},
        {"a procedure", {"libwinpr3.so.3", "libfreerdp-client3.so.3", "libwinpr3.so.3"}, "load libwinpr3.so.3: procedure freerdp_new not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RDPService svc([&] { return std::make_unique<FreeRDPBackend>(optionsWith(c.libs)); });
        RDPConfig cfg;
        cfg.Hostname = "127.0.0.1";
        cfg.Port = 1;
        auto id = svc.Connect(cfg, 1);
        ASSERT_FALSE(id.ok());
        // rfind with position 0 matches only at the very start, so this asks whether the message
        // begins with the text.
        EXPECT_EQ(id.error().message().rfind("rdp connect to 127.0.0.1:1: " + c.expect, 0), 0u) << id.error().message();
    }
}

// Every call must cope with a back end that never had a connection: Disconnect has nothing to do
// and succeeds, the others give an error and touch no session.
TEST(FreeRDPBackend, NeverConnected)
{
    FreeRDPBackend b(FreeRDPOptions{});
    EXPECT_TRUE(b.Disconnect().ok());
    EXPECT_FALSE(b.IsConnected());
    EXPECT_EQ(b.SendMouseEvent(1, 1, 0x0800).error().message(), "not connected");
    EXPECT_EQ(b.SendKeyEvent(0x1E, true).error().message(), "not connected");
    EXPECT_EQ(b.GetFrame().error().message(), "no frame buffer");
}

TEST(FrameEndpoint, RefusesAllButThePageAndServesIt)
{
    auto log = std::make_shared<FakeBackend::Log>();
    RDPService svc([&] { return std::make_unique<FakeBackend>(log, ok()); });
    RDPConfig c;
    c.Hostname = "h";
    auto id = svc.Connect(c, 1);
    ASSERT_TRUE(id.ok());
    const std::string key = app::newFrameKey();
    EXPECT_GE(key.size(), 32u);
    // Two keys made in a row must differ.
    EXPECT_NE(key, app::newFrameKey()); // per start, not a constant
    auto endpoint = app::rdpFrameEndpoint(svc, key);

    // Turns the endpoint's callback into a plain return value. It blocks until the answer comes,
    // so the endpoint has to answer each request, refused ones included, and only once: a second
    // set_value would throw.
    auto ask = [&](std::string query, std::map<std::string, std::string> headers) {
        std::promise<bridge::BinaryResponse> answered;
        endpoint({std::move(query), std::move(headers)}, [&](bridge::BinaryResponse r) { answered.set_value(std::move(r)); });
        return answered.get_future().get();
    };
    // since=0 asks for the whole frame and wait=0 for an answer without delay, so no case has to
    // wait for a change.
    const std::string good = "session=" + *id + "&since=0&wait=0";
    struct Case {
        const char* name;
        std::string query;
        std::map<std::string, std::string> headers;
        int status;
    };
    // The key counts only as this header; the same key put into the query is refused below.
    const std::map<std::string, std::string> withKey{{"x-tarnel-key", key}};
    // Trouble with the key gives 403, trouble with the query 404. The wrong key has the right
    // length and the short one lacks only its first character, so neither a check of the length
    // alone nor a match on part of the key would pass.
    for (const Case& cs : {
             Case{"no key", good, {}, 403},
             Case{"wrong key", good, {{"x-tarnel-key", std::string(key.size(), '0')}}, 403},
             Case{"key cut short", good, {{"x-tarnel-key", key.substr(1)}}, 403},
             Case{"key as a query member", good + "&key=" + key, {}, 403},
             Case{"unknown session", "session=nope&since=0&wait=0", withKey, 404},
             Case{"no session", "since=0&wait=0", withKey, 404},
             Case{"no since", "session=" + *id + "&wait=0", withKey, 404},
             Case{"no wait", "session=" + *id + "&since=0", withKey, 404},
             Case{"since not a number", "session=" + *id + "&since=x&wait=0", withKey, 404},
             Case{"the page's request", good, withKey, 200},
         }) {
        SCOPED_TRACE(cs.name);
        auto r = ask(cs.query, cs.headers);
        EXPECT_EQ(r.status, cs.status);
        if (cs.status != 200) {
            EXPECT_TRUE(r.body.empty()); // no detail
            continue;
        }
        auto u = readBinary(r.body);
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->width, 4);
        EXPECT_EQ(u->height, 2);
        EXPECT_FALSE(u->rects.empty());
    }
    // A session id with characters that need escaping is found as the page sent it.
    EXPECT_EQ(bridge::queryValue("a=1&session=x%20y%26z&b", "session"), "x y&z");
    // A name without a value counts as present but empty, which is not the same as missing: that
    // gives nullopt.
    EXPECT_EQ(bridge::queryValue("a=1&b", "b"), "");
    EXPECT_EQ(bridge::queryValue("a=1", "session"), std::nullopt);
}

} // namespace
} // namespace tarnel::rdp

/*
 * Turns changed rectangles of a desktop into planar-compressed data and hands it to FreeRDP in one
 * of two ways behind the same interface. Both senders look an encoding up in their own
 * PictureCache first and call compress() only when it is missing. The bitmap sender collects tiles
 * into size-limited batches and is ready at any time. The pipeline sender must first have its
 * capabilities confirmed and a surface made, both checked in ready(), so ready() has to return
 * true before send(). Its two static callbacks run on the channel's thread and reach the peer's
 * thread through atomics and the event acked_.
 */
#include "support/rdp_server_pictures.h"

#include <freerdp/channels/rdpgfx.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>
#include <freerdp/server/rdpgfx.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>
#include <winpr/synch.h>
#include <winpr/sysinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <tuple>

namespace tarnel::testing {
namespace {

constexpr int kTile = 64;

struct PlanarDeleter {
    void operator()(BITMAP_PLANAR_CONTEXT* p) const { freerdp_bitmap_planar_context_free(p); }
};
using Planar = std::unique_ptr<BITMAP_PLANAR_CONTEXT, PlanarDeleter>;

// RLE is on and the alpha plane left out (NA): the fourth byte of a source pixel carries nothing.
Planar newPlanar(int width, int height)
{
    return Planar(freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE | PLANAR_FORMAT_HEADER_NA,
        static_cast<UINT32>(width), static_cast<UINT32>(height)));
}

// The stride counts pixels, not bytes: with stride 1920, (64, 2) is 2 * 1920 + 64 = 3904 words in.
// Widening y first keeps the product out of int.
const BYTE* at(const std::uint32_t* pixels, int stride, int x, int y)
{
    return reinterpret_cast<const BYTE*>(pixels + static_cast<std::size_t>(y) * stride + x);
}

// Reads a w x h piece straight out of the whole desktop, so the row step handed over is the
// desktop's (stride * 4 bytes), not the piece's.
std::vector<BYTE> compress(BITMAP_PLANAR_CONTEXT* planar, const std::uint32_t* pixels, int stride, int x, int y, int w, int h)
{
    UINT32 size = 0;
    // With nullptr as destination the library allocates the result, which is then ours to free;
    // hence the copy into a vector and the free() below.
    BYTE* out = freerdp_bitmap_compress_planar(planar, at(pixels, stride, x, y), PIXEL_FORMAT_BGRX32, static_cast<UINT32>(w),
        static_cast<UINT32>(h), static_cast<UINT32>(stride * 4), nullptr, &size);
    if (!out) throw std::runtime_error("planar compression failed");
    std::vector<BYTE> data(out, out + size);
    std::free(out);
    return data;
}

// Encodings of pictures already sent, by size and content number (see
// PictureRect); content 0 is never kept.
template <typename Encoded>
class PictureCache {
public:
    // Calls encode only on a miss or for content 0. The caller must give equal pixels for equal
    // content and size, since a hit never looks at them.
    template <typename Encode>
    const Encoded& get(const PictureRect& r, Encode encode)
    {
        if (r.content == 0) return scratch_ = encode();
        // The position is not part of the key, so a picture that moves across the desktop reuses
        // its encoding.
        const auto key = std::tuple(r.content, r.width, r.height);
        auto it = kept_.find(key);
        if (it == kept_.end()) it = kept_.emplace(key, encode()).first;
        return it->second;
    }

private:
    // Adding to a map does not move its other entries, so pointers into a kept encoding outlast
    // later insertions.
    std::map<std::tuple<std::uint64_t, int, int>, Encoded> kept_;
    Encoded scratch_;
};

// Bitmap updates: each rectangle as 64 x 64 tiles of planar data, in updates
// no larger than the client takes in one piece. Nothing paces them but the
// connection.
class BitmapUpdatePictures final : public PictureSender {
public:
    // One 64 x 64 context serves every tile, as encode() never cuts a larger one.
    explicit BitmapUpdatePictures(rdpContext* context) : context_(context), planar_(newPlanar(kTile, kTile)) {}

    bool ready() override { return true; }

    bool send(const std::uint32_t* pixels, int width, int, const std::vector<PictureRect>& rects) override
    {
        const UINT32 maxUpdate = freerdp_settings_get_uint32(context_->settings, FreeRDP_MultifragMaxRequestSize);
        std::vector<BITMAP_DATA> batch;
        std::size_t bytes = 0;
        // Sends what has been collected and starts over. An empty batch counts as success without
        // a call, so send() with no rectangles returns true.
        const auto flush = [&] {
            BITMAP_UPDATE update{};
            update.number = static_cast<UINT32>(batch.size());
            update.rectangles = batch.data();
            const bool ok = batch.empty() || context_->update->BitmapUpdate(context_, &update);
            batch.clear(), bytes = 0;
            return ok;
        };
        for (const PictureRect& r : rects) {
            // Tiles are kept relative to their rectangle; the desktop position is added only here,
            // which lets one encoding serve at any place.
            for (const Tile& t : cache_.get(r, [&] { return encode(pixels, width, r); })) {
                // Flushes before the tile that would pass the limit: at a limit of 65536, once
                // data and per-tile allowance exceed 64512. A tile too big even for an empty batch
                // still goes out, alone.
                if (bytes + t.data.size() + 1024 > maxUpdate && !flush()) return false;
                BITMAP_DATA b{};
                b.destLeft = static_cast<UINT32>(r.x + t.dx), b.destTop = static_cast<UINT32>(r.y + t.dy);
                // Right and bottom are inclusive: a tile 64 wide at 128 ends at 191.
                b.destRight = b.destLeft + static_cast<UINT32>(t.w - 1), b.destBottom = b.destTop + static_cast<UINT32>(t.h - 1);
                b.width = static_cast<UINT32>(t.w), b.height = static_cast<UINT32>(t.h);
                b.bitsPerPixel = 32;
                b.compressed = TRUE;
                b.bitmapLength = b.cbCompMainBodySize = static_cast<UINT32>(t.data.size());
                b.cbScanWidth = static_cast<UINT32>(t.w * 4);
                b.cbUncompressedSize = static_cast<UINT32>(t.w * t.h * 4);
                // The update only reads it.
                b.bitmapDataStream = const_cast<BYTE*>(t.data.data());
                batch.push_back(b);
                bytes += t.data.size() + 32;
            }
        }
        // The last batch, which the loop leaves unsent.
        return flush();
    }

private:
    // A tile at (dx, dy) inside its rectangle.
    struct Tile {
        int dx, dy, w, h;
        std::vector<BYTE> data;
    };

    std::vector<Tile> encode(const std::uint32_t* pixels, int stride, const PictureRect& r)
    {
        std::vector<Tile> tiles;
        for (int dy = 0; dy < r.height; dy += kTile) {
            for (int dx = 0; dx < r.width; dx += kTile) {
                // Tiles at the right and bottom edges shrink to what is left: a 150 x 70 rectangle
                // gives columns of 64, 64 and 22 and rows of 64 and 6, six tiles in all.
                const int w = std::min(kTile, r.width - dx), h = std::min(kTile, r.height - dy);
                tiles.push_back({dx, dy, w, h, compress(planar_.get(), pixels, stride, r.x + dx, r.y + dy, w, h)});
            }
        }
        return tiles;
    }

    rdpContext* context_;
    Planar planar_;
    PictureCache<std::vector<Tile>> cache_;
};

// The graphics pipeline: one surface the size of the desktop, each frame's
// rectangles as planar surface commands between a start and an end of
// frame. At most kInFlight frames go unacknowledged, so the server sends as
// fast as the client takes them and no faster.
class GraphicsPipelinePictures final : public PictureSender {
public:
    GraphicsPipelinePictures(rdpContext* context, HANDLE vcm)
        : context_(context), gfx_(rdpgfx_server_context_new(vcm)), acked_(CreateEventA(nullptr, FALSE, FALSE, nullptr))
    {
        gfx_->rdpcontext = context;
        // The static callbacks find this object through custom, so it must keep its address. All
        // of this is set before Open(), after which the client's messages may arrive.
        gfx_->custom = this;
        gfx_->CapsAdvertise = &GraphicsPipelinePictures::capsAdvertise;
        gfx_->FrameAcknowledge = &GraphicsPipelinePictures::frameAcknowledge;
        // A failure is only reported. Since capsAdvertise() alone sets confirmed_, ready() then
        // keeps returning false.
        if (!gfx_->Open(gfx_)) std::fprintf(stderr, "cannot open the graphics pipeline\n");
    }
    ~GraphicsPipelinePictures() override
    {
        // The callbacks use both the context and acked_, so the channel is closed before either
        // goes away.
        gfx_->Close(gfx_);
        rdpgfx_server_context_free(gfx_);
        CloseHandle(acked_);
    }

    bool ready() override
    {
        // WinPR leaves an event set after a wait returns for it: cleared
        // here, before the state it stands for is read, or the peer's wait
        // would return at once, again and again.
        ResetEvent(acked_);
        if (!confirmed_) return false;
        if (!surface_ && !createSurface()) return false;
        // With 5 sent and 3 acknowledged, 2 are in flight and another may go; at 6 sent it waits
        // for frame 4. Unsigned subtraction keeps the difference right when the frame number
        // wraps.
        return pacingOff_ || sent_ - acknowledged_ < kInFlight;
    }

    HANDLE readyEvent() override { return acked_; }

    // The next ready() resets the client's graphics to the new size, which
    // drops the old surface, and makes a new one.
    void resized() override { surface_ = false; }

    bool send(const std::uint32_t* pixels, int width, int, const std::vector<PictureRect>& rects) override
    {
        RDPGFX_START_FRAME_PDU start{};
        // Numbers start at 1, so acknowledged_ at 0 means that no frame has been acknowledged yet.
        start.frameId = ++sent_;
        SYSTEMTIME now{};
        GetSystemTime(&now);
        // Packs the time of day into bit fields, milliseconds lowest: 01:02:03.004 becomes 4194304
        // + 131072 + 3072 + 4 = 4328452.
        start.timestamp = static_cast<UINT32>(now.wHour << 22U | now.wMinute << 16U | now.wSecond << 10U | now.wMilliseconds);
        RDPGFX_END_FRAME_PDU end{};
        end.frameId = start.frameId;
        if (gfx_->StartFrame(gfx_, &start) != CHANNEL_RC_OK) return false;
        for (const PictureRect& r : rects) {
            const std::vector<BYTE>& data = cache_.get(r, [&] {
                // Rectangles vary in size, unlike the tiles above, so the context is set to each
                // one before it is encoded; a cache hit skips this.
                if (!freerdp_bitmap_planar_context_reset(planar_.get(), static_cast<UINT32>(r.width), static_cast<UINT32>(r.height)))
                    throw std::runtime_error("planar reset failed");
                return compress(planar_.get(), pixels, width, r.x, r.y, r.width, r.height);
            });
            RDPGFX_SURFACE_COMMAND cmd{};
            cmd.surfaceId = kSurface;
            cmd.codecId = RDPGFX_CODECID_PLANAR;
            cmd.format = PIXEL_FORMAT_BGRX32;
            cmd.left = static_cast<UINT32>(r.x), cmd.top = static_cast<UINT32>(r.y);
            // Exclusive edges here, unlike in the bitmap updates: x 128 and width 64 give right
            // 192.
            cmd.right = static_cast<UINT32>(r.x + r.width), cmd.bottom = static_cast<UINT32>(r.y + r.height);
            cmd.width = static_cast<UINT32>(r.width), cmd.height = static_cast<UINT32>(r.height);
            cmd.data = const_cast<BYTE*>(data.data()); // only read
            cmd.length = static_cast<UINT32>(data.size());
            if (gfx_->SurfaceCommand(gfx_, &cmd) != CHANNEL_RC_OK) return false;
        }
        return gfx_->EndFrame(gfx_, &end) == CHANNEL_RC_OK;
    }

private:
    static constexpr UINT16 kSurface = 1;
    static constexpr std::uint32_t kInFlight = 3;

    // The newest version the client offers, without the video codecs.
    static UINT capsAdvertise(RdpgfxServerContext* gfx, const RDPGFX_CAPS_ADVERTISE_PDU* pdu)
    {
        auto* self = static_cast<GraphicsPipelinePictures*>(gfx->custom);
        const RDPGFX_CAPSET* best = nullptr;
        // The strict comparison keeps the first of several sets with the same version; an empty
        // list leaves best null and is refused.
        for (UINT16 i = 0; i < pdu->capsSetCount; ++i)
            if (!best || pdu->capsSets[i].version > best->version) best = &pdu->capsSets[i];
        if (!best) return CHANNEL_RC_UNSUPPORTED_VERSION;
        RDPGFX_CAPSET caps = *best;
        // Older versions turn H.264 on with a flag, versions from 10 on turn it off with one, so
        // both are handled. Changes go to a copy because the client's message is const.
        caps.flags &= ~RDPGFX_CAPS_FLAG_AVC420_ENABLED;
        if (caps.version >= RDPGFX_CAPVERSION_10) caps.flags |= RDPGFX_CAPS_FLAG_AVC_DISABLED;
        RDPGFX_CAPS_CONFIRM_PDU confirm{};
        confirm.capsSet = &caps;
        const UINT rc = gfx->CapsConfirm(gfx, &confirm);
        // Stored before the event is set, so that a peer woken by it finds the new value in
        // ready().
        self->confirmed_ = rc == CHANNEL_RC_OK;
        SetEvent(self->acked_);
        return rc;
    }

    static UINT frameAcknowledge(RdpgfxServerContext* gfx, const RDPGFX_FRAME_ACKNOWLEDGE_PDU* pdu)
    {
        auto* self = static_cast<GraphicsPipelinePictures*>(gfx->custom);
        // A client that suspends acknowledgements would otherwise stall ready() after three
        // frames.
        if (pdu->queueDepth == SUSPEND_FRAME_ACKNOWLEDGEMENT) self->pacingOff_ = true;
        self->acknowledged_ = pdu->frameId;
        SetEvent(self->acked_);
        return CHANNEL_RC_OK;
    }

    bool createSurface()
    {
        const UINT32 width = freerdp_settings_get_uint32(context_->settings, FreeRDP_DesktopWidth);
        const UINT32 height = freerdp_settings_get_uint32(context_->settings, FreeRDP_DesktopHeight);
        // The monitor's edges are inclusive: 1920 x 1080 gives 1919 and 1079.
        MONITOR_DEF monitor{0, 0, static_cast<INT32>(width) - 1, static_cast<INT32>(height) - 1, MONITOR_PRIMARY};
        RDPGFX_RESET_GRAPHICS_PDU reset{};
        reset.width = width, reset.height = height;
        reset.monitorCount = 1;
        reset.monitorDefArray = &monitor;
        RDPGFX_CREATE_SURFACE_PDU create{};
        create.surfaceId = kSurface;
        create.width = static_cast<UINT16>(width), create.height = static_cast<UINT16>(height);
        create.pixelFormat = GFX_PIXEL_FORMAT_XRGB_8888;
        RDPGFX_MAP_SURFACE_TO_OUTPUT_PDU map{};
        map.surfaceId = kSurface;
        planar_ = newPlanar(static_cast<int>(width), static_cast<int>(height));
        if (!planar_) return false;
        // Surface commands carry rows from the top down; the bitmap updates keep the context's
        // default order.
        freerdp_planar_topdown_image(planar_.get(), TRUE);
        // Order matters: reset, create, then map. The first failure skips the rest and leaves
        // surface_ false, so the next ready() tries again. Kept encodings stay usable, as they
        // depend on neither surface nor position.
        surface_ = gfx_->ResetGraphics(gfx_, &reset) == CHANNEL_RC_OK && gfx_->CreateSurface(gfx_, &create) == CHANNEL_RC_OK &&
                   gfx_->MapSurfaceToOutput(gfx_, &map) == CHANNEL_RC_OK;
        return surface_;
    }

    rdpContext* context_;
    RdpgfxServerContext* gfx_;
    HANDLE acked_;
    Planar planar_;
    // Set on the channel's own thread, read on the peer's.
    std::atomic<bool> confirmed_{false}, pacingOff_{false};
    std::atomic<std::uint32_t> acknowledged_{0};
    // Not atomic, like surface_: the channel's callbacks touch neither.
    std::uint32_t sent_ = 0;
    bool surface_ = false;
    PictureCache<std::vector<BYTE>> cache_;
};

} // namespace

std::unique_ptr<PictureSender> bitmapUpdatePictures(rdpContext* context)
{
    return std::make_unique<BitmapUpdatePictures>(context);
}

std::unique_ptr<PictureSender> graphicsPipelinePictures(rdpContext* context, HANDLE vcm)
{
    return std::make_unique<GraphicsPipelinePictures>(context, vcm);
}

} // namespace tarnel::testing

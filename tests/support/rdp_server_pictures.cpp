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

namespace tarnel::testing {
namespace {

constexpr int kTile = 64;

struct PlanarDeleter {
    void operator()(BITMAP_PLANAR_CONTEXT* p) const { freerdp_bitmap_planar_context_free(p); }
};
using Planar = std::unique_ptr<BITMAP_PLANAR_CONTEXT, PlanarDeleter>;

Planar newPlanar(int width, int height)
{
    return Planar(freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE | PLANAR_FORMAT_HEADER_NA,
        static_cast<UINT32>(width), static_cast<UINT32>(height)));
}

const BYTE* at(const std::uint32_t* pixels, int stride, int x, int y)
{
    return reinterpret_cast<const BYTE*>(pixels + static_cast<std::size_t>(y) * stride + x);
}

// Bitmap updates: each rectangle as 64 x 64 tiles of planar data, in updates
// no larger than the client takes in one piece. Nothing paces them but the
// connection.
class BitmapUpdatePictures final : public PictureSender {
public:
    explicit BitmapUpdatePictures(rdpContext* context) : context_(context), planar_(newPlanar(kTile, kTile)) {}

    bool ready() override { return true; }

    bool send(const std::uint32_t* pixels, int width, int height, const std::vector<PictureRect>& changed) override
    {
        const std::vector<PictureRect> whole = {{0, 0, width, height}};
        const auto& rects = first_ ? whole : changed;
        first_ = false;
        const UINT32 maxUpdate = freerdp_settings_get_uint32(context_->settings, FreeRDP_MultifragMaxRequestSize);
        std::vector<std::vector<BYTE>> data;
        std::vector<BITMAP_DATA> tiles;
        std::size_t bytes = 0;
        const auto flush = [&] {
            if (tiles.empty()) return true;
            for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i].bitmapDataStream = data[i].data();
            BITMAP_UPDATE update{};
            update.number = static_cast<UINT32>(tiles.size());
            update.rectangles = tiles.data();
            const bool ok = context_->update->BitmapUpdate(context_, &update);
            tiles.clear(), data.clear(), bytes = 0;
            return ok;
        };
        for (const PictureRect& r : rects) {
            for (int y = r.y; y < r.y + r.height; y += kTile) {
                for (int x = r.x; x < r.x + r.width; x += kTile) {
                    const int w = std::min(kTile, r.x + r.width - x), h = std::min(kTile, r.y + r.height - y);
                    UINT32 size = 0;
                    BYTE* out = freerdp_bitmap_compress_planar(planar_.get(), at(pixels, width, x, y), PIXEL_FORMAT_BGRX32,
                        static_cast<UINT32>(w), static_cast<UINT32>(h), static_cast<UINT32>(width * 4), nullptr, &size);
                    if (!out) return false;
                    if (bytes + size + 1024 > maxUpdate && !flush()) return false;
                    data.emplace_back(out, out + size);
                    std::free(out);
                    BITMAP_DATA tile{};
                    tile.destLeft = static_cast<UINT32>(x), tile.destTop = static_cast<UINT32>(y);
                    tile.destRight = static_cast<UINT32>(x + w - 1), tile.destBottom = static_cast<UINT32>(y + h - 1);
                    tile.width = static_cast<UINT32>(w), tile.height = static_cast<UINT32>(h);
                    tile.bitsPerPixel = 32;
                    tile.compressed = TRUE;
                    tile.bitmapLength = size;
                    tile.cbCompMainBodySize = size;
                    tile.cbScanWidth = static_cast<UINT32>(w * 4);
                    tile.cbUncompressedSize = static_cast<UINT32>(w * h * 4);
                    tiles.push_back(tile);
                    bytes += size + 32;
                }
            }
        }
        return flush();
    }

private:
    rdpContext* context_;
    Planar planar_;
    bool first_ = true;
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
        gfx_->custom = this;
        gfx_->CapsAdvertise = &GraphicsPipelinePictures::capsAdvertise;
        gfx_->FrameAcknowledge = &GraphicsPipelinePictures::frameAcknowledge;
        if (!gfx_->Open(gfx_)) std::fprintf(stderr, "cannot open the graphics pipeline\n");
    }
    ~GraphicsPipelinePictures() override
    {
        gfx_->Close(gfx_);
        rdpgfx_server_context_free(gfx_);
        CloseHandle(acked_);
    }

    bool ready() override
    {
        if (!confirmed_) return false;
        if (!surface_ && !createSurface()) return false;
        return pacingOff_ || sent_ - acknowledged_ < kInFlight;
    }

    HANDLE readyEvent() override { return acked_; }

    bool send(const std::uint32_t* pixels, int width, int height, const std::vector<PictureRect>& changed) override
    {
        const std::vector<PictureRect> whole = {{0, 0, width, height}};
        const auto& rects = first_ ? whole : changed;
        first_ = false;
        RDPGFX_START_FRAME_PDU start{};
        start.frameId = ++sent_;
        SYSTEMTIME now{};
        GetSystemTime(&now);
        start.timestamp = static_cast<UINT32>(now.wHour << 22U | now.wMinute << 16U | now.wSecond << 10U | now.wMilliseconds);
        RDPGFX_END_FRAME_PDU end{};
        end.frameId = start.frameId;
        if (gfx_->StartFrame(gfx_, &start) != CHANNEL_RC_OK) return false;
        for (const PictureRect& r : rects) {
            if (!freerdp_bitmap_planar_context_reset(planar_.get(), static_cast<UINT32>(r.width), static_cast<UINT32>(r.height)))
                return false;
            RDPGFX_SURFACE_COMMAND cmd{};
            cmd.surfaceId = kSurface;
            cmd.codecId = RDPGFX_CODECID_PLANAR;
            cmd.format = PIXEL_FORMAT_BGRX32;
            cmd.left = static_cast<UINT32>(r.x), cmd.top = static_cast<UINT32>(r.y);
            cmd.right = static_cast<UINT32>(r.x + r.width), cmd.bottom = static_cast<UINT32>(r.y + r.height);
            cmd.width = static_cast<UINT32>(r.width), cmd.height = static_cast<UINT32>(r.height);
            cmd.data = freerdp_bitmap_compress_planar(planar_.get(), at(pixels, width, r.x, r.y), PIXEL_FORMAT_BGRX32,
                cmd.width, cmd.height, static_cast<UINT32>(width * 4), nullptr, &cmd.length);
            if (!cmd.data) return false;
            const UINT rc = gfx_->SurfaceCommand(gfx_, &cmd);
            std::free(cmd.data);
            if (rc != CHANNEL_RC_OK) return false;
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
        for (UINT16 i = 0; i < pdu->capsSetCount; ++i)
            if (!best || pdu->capsSets[i].version > best->version) best = &pdu->capsSets[i];
        if (!best) return CHANNEL_RC_UNSUPPORTED_VERSION;
        RDPGFX_CAPSET caps = *best;
        caps.flags &= ~RDPGFX_CAPS_FLAG_AVC420_ENABLED;
        if (caps.version >= RDPGFX_CAPVERSION_10) caps.flags |= RDPGFX_CAPS_FLAG_AVC_DISABLED;
        RDPGFX_CAPS_CONFIRM_PDU confirm{};
        confirm.capsSet = &caps;
        const UINT rc = gfx->CapsConfirm(gfx, &confirm);
        self->confirmed_ = rc == CHANNEL_RC_OK;
        SetEvent(self->acked_);
        return rc;
    }

    static UINT frameAcknowledge(RdpgfxServerContext* gfx, const RDPGFX_FRAME_ACKNOWLEDGE_PDU* pdu)
    {
        auto* self = static_cast<GraphicsPipelinePictures*>(gfx->custom);
        if (pdu->queueDepth == SUSPEND_FRAME_ACKNOWLEDGEMENT) self->pacingOff_ = true;
        self->acknowledged_ = pdu->frameId;
        SetEvent(self->acked_);
        return CHANNEL_RC_OK;
    }

    bool createSurface()
    {
        const UINT32 width = freerdp_settings_get_uint32(context_->settings, FreeRDP_DesktopWidth);
        const UINT32 height = freerdp_settings_get_uint32(context_->settings, FreeRDP_DesktopHeight);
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
        freerdp_planar_topdown_image(planar_.get(), TRUE);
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
    std::uint32_t sent_ = 0;
    bool surface_ = false, first_ = true;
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

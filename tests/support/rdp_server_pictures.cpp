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
#include <optional>
#include <unordered_map>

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

    bool send(const std::uint32_t* pixels, int width, int height, const std::vector<PictureRect>& changed,
        std::uint64_t picture) override
    {
        if (first_) {
            first_ = false;
            auto whole = encode(pixels, width, {{0, 0, width, height}});
            return whole && sendTiles(*whole);
        }
        auto cached = cache_.find(picture);
        if (cached == cache_.end()) {
            auto tiles = encode(pixels, width, changed);
            if (!tiles) return false;
            cached = cache_.emplace(picture, std::move(*tiles)).first;
        }
        return sendTiles(cached->second);
    }

private:
    struct Tile {
        BITMAP_DATA header{};
        std::vector<BYTE> data;
    };

    std::optional<std::vector<Tile>> encode(const std::uint32_t* pixels, int stride, const std::vector<PictureRect>& rects)
    {
        std::vector<Tile> tiles;
        for (const PictureRect& r : rects) {
            for (int y = r.y; y < r.y + r.height; y += kTile) {
                for (int x = r.x; x < r.x + r.width; x += kTile) {
                    const int w = std::min(kTile, r.x + r.width - x), h = std::min(kTile, r.y + r.height - y);
                    UINT32 size = 0;
                    BYTE* out = freerdp_bitmap_compress_planar(planar_.get(), at(pixels, stride, x, y), PIXEL_FORMAT_BGRX32,
                        static_cast<UINT32>(w), static_cast<UINT32>(h), static_cast<UINT32>(stride * 4), nullptr, &size);
                    if (!out) return std::nullopt;
                    Tile& t = tiles.emplace_back();
                    t.data.assign(out, out + size);
                    std::free(out);
                    BITMAP_DATA& b = t.header;
                    b.destLeft = static_cast<UINT32>(x), b.destTop = static_cast<UINT32>(y);
                    b.destRight = static_cast<UINT32>(x + w - 1), b.destBottom = static_cast<UINT32>(y + h - 1);
                    b.width = static_cast<UINT32>(w), b.height = static_cast<UINT32>(h);
                    b.bitsPerPixel = 32;
                    b.compressed = TRUE;
                    b.bitmapLength = size;
                    b.cbCompMainBodySize = size;
                    b.cbScanWidth = static_cast<UINT32>(w * 4);
                    b.cbUncompressedSize = static_cast<UINT32>(w * h * 4);
                }
            }
        }
        return tiles;
    }

    // In updates no larger than the client takes in one piece.
    bool sendTiles(std::vector<Tile>& tiles)
    {
        const UINT32 maxUpdate = freerdp_settings_get_uint32(context_->settings, FreeRDP_MultifragMaxRequestSize);
        std::vector<BITMAP_DATA> batch;
        std::size_t bytes = 0;
        const auto flush = [&] {
            BITMAP_UPDATE update{};
            update.number = static_cast<UINT32>(batch.size());
            update.rectangles = batch.data();
            const bool ok = batch.empty() || context_->update->BitmapUpdate(context_, &update);
            batch.clear(), bytes = 0;
            return ok;
        };
        for (Tile& t : tiles) {
            if (bytes + t.data.size() + 1024 > maxUpdate && !flush()) return false;
            t.header.bitmapDataStream = t.data.data();
            batch.push_back(t.header);
            bytes += t.data.size() + 32;
        }
        return flush();
    }

    rdpContext* context_;
    Planar planar_;
    bool first_ = true;
    std::unordered_map<std::uint64_t, std::vector<Tile>> cache_;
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

    bool send(const std::uint32_t* pixels, int width, int height, const std::vector<PictureRect>& changed,
        std::uint64_t picture) override
    {
        if (first_) {
            first_ = false;
            auto whole = encode(pixels, width, {{0, 0, width, height}});
            return whole && sendFrame(*whole);
        }
        auto cached = cache_.find(picture);
        if (cached == cache_.end()) {
            auto commands = encode(pixels, width, changed);
            if (!commands) return false;
            cached = cache_.emplace(picture, std::move(*commands)).first;
        }
        return sendFrame(cached->second);
    }

private:
    static constexpr UINT16 kSurface = 1;
    static constexpr std::uint32_t kInFlight = 3;

    struct Command {
        PictureRect rect;
        std::vector<BYTE> data;
    };

    std::optional<std::vector<Command>> encode(const std::uint32_t* pixels, int stride, const std::vector<PictureRect>& rects)
    {
        std::vector<Command> commands;
        for (const PictureRect& r : rects) {
            if (!freerdp_bitmap_planar_context_reset(planar_.get(), static_cast<UINT32>(r.width), static_cast<UINT32>(r.height)))
                return std::nullopt;
            UINT32 size = 0;
            BYTE* out = freerdp_bitmap_compress_planar(planar_.get(), at(pixels, stride, r.x, r.y), PIXEL_FORMAT_BGRX32,
                static_cast<UINT32>(r.width), static_cast<UINT32>(r.height), static_cast<UINT32>(stride * 4), nullptr, &size);
            if (!out) return std::nullopt;
            commands.push_back({r, std::vector<BYTE>(out, out + size)});
            std::free(out);
        }
        return commands;
    }

    bool sendFrame(std::vector<Command>& commands)
    {
        RDPGFX_START_FRAME_PDU start{};
        start.frameId = ++sent_;
        SYSTEMTIME now{};
        GetSystemTime(&now);
        start.timestamp = static_cast<UINT32>(now.wHour << 22U | now.wMinute << 16U | now.wSecond << 10U | now.wMilliseconds);
        RDPGFX_END_FRAME_PDU end{};
        end.frameId = start.frameId;
        if (gfx_->StartFrame(gfx_, &start) != CHANNEL_RC_OK) return false;
        for (Command& c : commands) {
            RDPGFX_SURFACE_COMMAND cmd{};
            cmd.surfaceId = kSurface;
            cmd.codecId = RDPGFX_CODECID_PLANAR;
            cmd.format = PIXEL_FORMAT_BGRX32;
            cmd.left = static_cast<UINT32>(c.rect.x), cmd.top = static_cast<UINT32>(c.rect.y);
            cmd.right = static_cast<UINT32>(c.rect.x + c.rect.width), cmd.bottom = static_cast<UINT32>(c.rect.y + c.rect.height);
            cmd.width = static_cast<UINT32>(c.rect.width), cmd.height = static_cast<UINT32>(c.rect.height);
            cmd.data = c.data.data();
            cmd.length = static_cast<UINT32>(c.data.size());
            if (gfx_->SurfaceCommand(gfx_, &cmd) != CHANNEL_RC_OK) return false;
        }
        return gfx_->EndFrame(gfx_, &end) == CHANNEL_RC_OK;
    }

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
    std::unordered_map<std::uint64_t, std::vector<Command>> cache_;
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

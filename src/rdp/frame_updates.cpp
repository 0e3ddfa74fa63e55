/*
 * Works out what one viewer still lacks of a shared pixel buffer and packs it as JSON or bytes.
 * Get waits for a newer sequence number or for a JPEG tile to fall due for its raw resend, sorts
 * tiles into raw and moving, merges neighbours into rectangles and copies their pixels inside the
 * buffer's Read. Encoding follows on those copies. The last served number and the per-tile lossy
 * marks carry over between calls, so each answer builds on the one before.
 */
#include "rdp/frame_updates.h"

#include "base/encoding.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace tarnel::rdp {

// nlohmann::json finds this by argument-dependent lookup, so it has to stay in FrameUpdate's
// namespace. Pixel data goes as Base64 because JSON strings cannot hold arbitrary bytes.
void to_json(nlohmann::json& j, const FrameUpdate& u)
{
    nlohmann::json rects = nlohmann::json::array();
    for (const auto& r : u.rects)
        rects.push_back({{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}, {"format", r.format},
            {"data", base64Encode(std::span<const std::uint8_t>(r.data))}});
    j = {{"seq", u.seq}, {"width", u.width}, {"height", u.height}, {"rects", std::move(rects)}};
}

namespace {

// Shifts rather than copying memory, so the bytes come out little-endian on any host.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<std::uint8_t> encodeBinary(const FrameUpdate& u)
{
    // Added up first so that the output is allocated once. The sum relies on the header constants
    // matching the fields written below.
    std::size_t size = binaryHeaderSize;
    for (const auto& r : u.rects) size += binaryRectHeaderSize + r.data.size();
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (char c : {'T', 'R', 'F', '1'}) out.push_back(static_cast<std::uint8_t>(c));
    put32(out, static_cast<std::uint32_t>(u.width));
    put32(out, static_cast<std::uint32_t>(u.height));
    put32(out, static_cast<std::uint32_t>(u.rects.size()));
    // Low half first, then high half: together the eight bytes read as one little-endian u64.
    put32(out, static_cast<std::uint32_t>(u.seq));
    put32(out, static_cast<std::uint32_t>(u.seq >> 32));
    for (const auto& r : u.rects) {
        for (int v : {r.x, r.y, r.w, r.h}) put32(out, static_cast<std::uint32_t>(v));
        // Any format other than "jpeg" is marked as raw.
        put32(out, r.format == "jpeg" ? 1 : 0);
        put32(out, static_cast<std::uint32_t>(r.data.size()));
        out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
}

// Expects tightly packed rows of width * 4 bytes. The fourth byte of each pixel is ignored, so
// alpha is lost.
Result<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* pixels, int width, int height, int quality, PixelBuffer::Order order)
{
    tjhandle tj = tjInitCompress();
    if (!tj) return Error("jpeg: cannot start the encoder");
    // Starting from null with size 0 lets libturbojpeg allocate the output, which must then go
    // back through tjFree.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj, pixels, width, width * 4, height, order == PixelBuffer::Order::BGRA ? TJPF_BGRX : TJPF_RGBX, &out, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
    // The bytes and the error text are both copied here, before the buffer and the encoder they
    // belong to are released.
    Result<std::vector<std::uint8_t>> result = rc == 0 ? Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(out, out + size))
                                                       : Result<std::vector<std::uint8_t>>(Error(std::string("jpeg: ") + tjGetErrorStr2(tj)));
    tjFree(out);
    tjDestroy(tj);
    return result;
}

FrameUpdater::FrameUpdater(std::shared_ptr<PixelBuffer> buffer, FrameUpdatePolicy policy)
    : buffer_(std::move(buffer)), policy_(policy)
{
}

std::optional<FrameUpdater::Clock::time_point> FrameUpdater::nextRefresh(const PixelBuffer::View& v) const
{
    // lossy_ is indexed by the grid of the last answer; with another grid its entries would not
    // line up with v.tiles.
    if (v.tilesX != lossyTilesX_ || v.tilesY != lossyTilesY_) return std::nullopt;
    std::optional<Clock::time_point> due;
    for (std::size_t i = 0; i < lossy_.size(); ++i)
        if (lossy_[i]) {
            // A lossy tile that last changed at 1000 ms is due at 1150 ms with the default policy.
            // The earliest such time wins.
            auto t = v.tiles[i].at + policy_.refreshAfter;
            if (!due || t < *due) due = t;
        }
    return due;
}

namespace {

enum Kind : char { None = 0, Raw = 1, Moving = 2 };

// Half-open ranges, so tx1 - tx0 is the width in tiles.
struct Area {
    int tx0, tx1, ty0, ty1; // tiles [tx0, tx1) x [ty0, ty1)
    Kind kind;
};

// Runs of equal kind per tile row, then runs with the same span stacked.
std::vector<Area> mergeTiles(const std::vector<char>& kinds, int tilesX, int tilesY)
{
    // open holds areas that reach down to the row just above and can still grow; done holds those
    // that ended earlier.
    std::vector<Area> done, open;
    for (int ty = 0; ty < tilesY; ++ty) {
        std::vector<Area> row;
        for (int tx = 0; tx < tilesX;) {
            char k = kinds[static_cast<std::size_t>(ty) * tilesX + tx];
            int end = tx + 1;
            while (end < tilesX && kinds[static_cast<std::size_t>(ty) * tilesX + end] == k) ++end;
            if (k != None) row.push_back({tx, end, ty, ty + 1, static_cast<Kind>(k)});
            tx = end;
        }
        std::vector<Area> next;
        for (Area& a : open) {
            // Only an identical span of the same kind continues an area. Rows Raw Raw None and Raw
            // Raw Moving give one Raw area two rows high and a separate Moving tile.
            auto it = std::find_if(row.begin(), row.end(),
                [&](const Area& r) { return r.tx0 == a.tx0 && r.tx1 == a.tx1 && r.kind == a.kind; });
            if (it != row.end()) {
                a.ty1 = ty + 1;
                next.push_back(a);
                // Taken out of the row, so that what is left afterwards starts new areas.
                row.erase(it);
            } else {
                done.push_back(a);
            }
        }
        for (Area& r : row) next.push_back(r);
        open = std::move(next);
    }
    // Areas touching the bottom edge were never closed by a later row.
    done.insert(done.end(), open.begin(), open.end());
    return done;
}

} // namespace

Result<FrameUpdate> FrameUpdater::Get(std::uint64_t sinceSeq, int waitMs)
{
    // Counted before mu_ is taken: the waiting call holds mu_ and could not otherwise learn that a
    // newer one has come.
    const std::uint64_t call = ++calls_;
    buffer_->Interrupt(); // a call still waiting is superseded by this one
    const auto superseded = [this, call] { return calls_.load() != call; };
    MutexLock lock(mu_);
    const bool full = !served_ || sinceSeq == 0 || sinceSeq != lastServed_;
    if (!full) {
        // The wait itself is real time; the tiles' ages are by the buffer's clock.
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::clamp(waitMs, 0, policy_.maxWaitMs));
        for (;;) {
            std::optional<Clock::time_point> refresh;
            bool changed = false;
            // The buffer runs its readers inside Read, so they are under mu_ too.
            buffer_->Read([&](const PixelBuffer::View& v) REQUIRES(mu_) {
                changed = v.seq > lastServed_;
                refresh = nextRefresh(v);
            });
            const auto now = buffer_->Now();
            const auto realNow = Clock::now();
            if (changed || (refresh && *refresh <= now) || realNow >= deadline || buffer_->Closed() || superseded())
                break;
            // The refresh time is on the buffer's clock, so only the time remaining is carried
            // over to real time: due in 100 ms means waking 100 ms from now, unless the deadline
            // is sooner. The loop then checks everything again.
            buffer_->WaitChange(lastServed_, refresh ? std::min(deadline, realNow + (*refresh - now)) : deadline, superseded);
        }
    }

    // Owns a copy of its pixels, since the view is only used inside Read.
    struct Pending {
        Rect r;
        bool jpeg;
        std::vector<std::uint8_t> pixels;
    };
    std::vector<Pending> pending;
    FrameUpdate update;
    PixelBuffer::Order order = PixelBuffer::Order::RGBA; // of the pending pictures to encode
    buffer_->Read([&](const PixelBuffer::View& v) REQUIRES(mu_) {
        const auto now = buffer_->Now();
        order = v.order;
        update.seq = v.seq;
        update.width = v.width;
        update.height = v.height;
        const bool resized = v.tilesX != lossyTilesX_ || v.tilesY != lossyTilesY_;
        if (resized) {
            // A new grid starts with no lossy marks, and every tile is sent below.
            lossy_.assign(static_cast<std::size_t>(v.tilesX) * v.tilesY, 0);
            lossyTilesX_ = v.tilesX;
            lossyTilesY_ = v.tilesY;
        }
        const bool everything = full || resized;
        std::vector<char> kinds(lossy_.size(), None);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const auto& t = v.tiles[i];
            bool changed = everything || t.seq > lastServed_;
            // By the defaults, a tile that changed 50 ms ago, and 100 ms before that, is moving;
            // one whose previous change came 300 ms earlier is not.
            bool moving = t.seq != 0 && now - t.at < policy_.movingFor && t.at - t.prevAt < policy_.movingWithin;
            if (changed) kinds[i] = moving ? Moving : Raw;
            else if (lossy_[i] && now - t.at >= policy_.refreshAfter) kinds[i] = Raw;
        }
        for (const Area& a : mergeTiles(kinds, v.tilesX, v.tilesY)) {
            // Tiles on the right and bottom edges can reach past the frame, so the area is cut to
            // its real size.
            Rect r = clipRect({a.tx0 * PixelBuffer::TileSize, a.ty0 * PixelBuffer::TileSize,
                                  (a.tx1 - a.tx0) * PixelBuffer::TileSize, (a.ty1 - a.ty0) * PixelBuffer::TileSize},
                v.width, v.height);
            if (r.w <= 0) continue;
            // Measured on the merged, clipped area: 256 x 256 just qualifies by default, while 320
            // x 200 (64000 pixels) goes raw even when moving.
            const bool jpeg = a.kind == Moving && static_cast<long long>(r.w) * r.h >= policy_.jpegMinPixels;
            // Raw pixels go out as RGBA; the encoder reads the buffer's own order.
            Pending p{r, jpeg, std::vector<std::uint8_t>(static_cast<std::size_t>(r.w) * r.h * 4)};
            for (int row = 0; row < r.h; ++row)
                PixelBuffer::Convert(p.pixels.data() + static_cast<std::size_t>(row) * r.w * 4,
                    v.data + (static_cast<std::size_t>(r.y + row) * v.width + r.x) * 4, static_cast<std::size_t>(r.w),
                    v.order, jpeg ? v.order : PixelBuffer::Order::RGBA);
            // A raw send clears the mark, which keeps a still tile from being resent again and
            // again.
            for (int ty = a.ty0; ty < a.ty1; ++ty)
                for (int tx = a.tx0; tx < a.tx1; ++tx) lossy_[static_cast<std::size_t>(ty) * v.tilesX + tx] = jpeg;
            pending.push_back(std::move(p));
        }
    });
    // The number comes from the same Read as the pixels, so a change made after it counts as new
    // on the next call.
    lastServed_ = update.seq;
    served_ = true;

    // Encoding happens outside the buffer's lock, so the renderer never waits for it.
    for (auto& p : pending) {
        FrameRect fr{p.r.x, p.r.y, p.r.w, p.r.h, "raw", {}};
        if (p.jpeg) {
            auto jpeg = encodeJPEG(p.pixels.data(), p.r.w, p.r.h, policy_.jpegQuality, order);
            if (jpeg.ok()) {
                fr.format = "jpeg";
                fr.data = std::move(jpeg).value();
            } else {
                // Raw is always right.
                PixelBuffer::Convert(p.pixels.data(), p.pixels.data(), p.pixels.size() / 4, order, PixelBuffer::Order::RGBA);
                fr.data = std::move(p.pixels);
                // Nothing lossy went out for these tiles.
            }
        } else {
            fr.data = std::move(p.pixels);
        }
        update.rects.push_back(std::move(fr));
    }
    // If the wait ended without a change or a due refresh, rects is empty and seq is the number
    // served before.
    return update;
}

} // namespace tarnel::rdp

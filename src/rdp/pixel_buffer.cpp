/*
 * Keeps the current picture of a session together with a journal of which tiles changed, and lets
 * other threads copy it, read it in place or sleep until it changes. Update and Publish write
 * pixels under mu_, stamp the touched tiles with the new sequence number and then, with mu_
 * released, pass that number on to the waiters. Waiters sleep on a second lock, so a long wait
 * does not hold up a writer. The pixels, their byte order, the tile stamps and seq_ change under
 * one writer lock, so a reader sees them in agreement.
 */
#include "rdp/pixel_buffer.h"

#include <algorithm>
#include <cstring>

namespace tarnel::rdp {

// Negative origins cut the size as well as the position: {-10, 5, 30, 10} in a 100 x 100 frame
// gives x0 = 0 and x1 = 20, so {0, 5, 20, 10}. A negative frame size counts as 0 and leaves
// nothing.
Rect clipRect(Rect r, int width, int height)
{
    // In 64 bits until the result is known to lie inside the frame, so
    // neither x + w nor the narrowing back to int can wrap.
    const long long x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const long long x1 = std::min(static_cast<long long>(r.x) + r.w, static_cast<long long>(std::max(width, 0)));
    const long long y1 = std::min(static_cast<long long>(r.y) + r.h, static_cast<long long>(std::max(height, 0)));
    // Nothing left yields all zeros, so callers need to test only one side of the result.
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

void PixelBuffer::Convert(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, Order from, Order to)
{
    if (from == to) {
        // memmove, as the two ranges may overlap; with the very same buffer there is nothing to
        // do.
        if (dst != src) std::memmove(dst, src, n * 4);
        return;
    }
    // Swapping the first and third byte of each pixel, four pixels at a
    // time with plain vector shifts and masks (SSE2 on any x86-64).
    std::size_t i = 0;
#if defined(__GNUC__)
    using Pixels4 = std::uint32_t __attribute__((vector_size(16)));
    for (; i + 4 <= n; i += 4) {
        Pixels4 v;
        // memcpy puts no alignment demand on src or dst. All 16 bytes are loaded before any are
        // stored, which is what lets dst be src.
        std::memcpy(&v, src + i * 4, 16);
        v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(dst + i * 4, &v, 16);
    }
#endif
    // Takes the up to three pixels the vector loop leaves, or all of them where that loop is not
    // compiled. On a little-endian machine the bytes 11 22 33 44 load as 0x44332211, become
    // 0x44112233 and are stored as 33 22 11 44.
    for (; i < n; ++i) {
        std::uint32_t p;
        std::memcpy(&p, src + i * 4, 4);
        p = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
        std::memcpy(dst + i * 4, &p, 4);
    }
}

PixelBuffer::PixelBuffer(int width, int height, ClockFn clock) : clock_(std::move(clock)), width_(0), height_(0)
{
    WriterLock lock(mu_);
    resize(width, height);
}

// Drops the old picture: pixels become zero and tiles go back to sequence 0. It leaves seq_ and
// order_ alone, so a caller replacing a picture must set the order, touch the tiles and advance
// the sequence itself.
void PixelBuffer::resize(int width, int height)
{
    width_ = std::max(width, 0);
    height_ = std::max(height, 0);
    data_.assign(static_cast<std::size_t>(width_) * height_ * 4, 0);
    // Rounded up so that a partial tile at the edge is counted: a height of 1080 gives 1143 / 64 =
    // 17 rows, the last one 56 pixels high.
    tilesX_ = (width_ + TileSize - 1) / TileSize;
    tilesY_ = (height_ + TileSize - 1) / TileSize;
    tiles_.assign(static_cast<std::size_t>(tilesX_) * tilesY_, Tile{});
}

int PixelBuffer::Width() const
{
    ReaderLock lock(mu_);
    return width_;
}

int PixelBuffer::Height() const
{
    ReaderLock lock(mu_);
    return height_;
}

std::vector<std::uint8_t> PixelBuffer::GetFrame() const
{
    return TakeSnapshot().rgba;
}

PixelBuffer::Snapshot PixelBuffer::TakeSnapshot() const
{
    ReaderLock lock(mu_);
    Snapshot s{width_, height_, {}};
    if (order_ == Order::RGBA) {
        s.rgba = data_;
    } else {
        s.rgba.resize(data_.size());
        Convert(s.rgba.data(), data_.data(), data_.size() / 4, order_, Order::RGBA);
    }
    return s;
}

void PixelBuffer::touch(const Rect& r, std::uint64_t seq, Clock::time_point now)
{
    if (r.w <= 0 || r.h <= 0) return;
    // The last tile is found from the last pixel inside, not the one after it: x = 60, w = 10
    // covers pixels 60 to 69 and so tiles 0 and 1, while x = 0, w = 64 stays in tile 0.
    for (int ty = r.y / TileSize; ty <= (r.y + r.h - 1) / TileSize; ++ty)
        for (int tx = r.x / TileSize; tx <= (r.x + r.w - 1) / TileSize; ++tx) {
            Tile& t = tiles_[static_cast<std::size_t>(ty) * tilesX_ + tx];
            // One change may reach a tile many times, as Update calls this for each row. Without
            // this test the second call would copy now into prevAt and lose the time of the
            // previous change.
            if (t.seq == seq) continue;
            t.seq = seq;
            t.prevAt = t.at;
            t.at = now;
        }
}

void PixelBuffer::Update(int x, int y, int w, int h, std::span<const std::uint8_t> src)
{
    {
        WriterLock lock(mu_);
        const auto now = Now();
        // Unlike Publish, this takes a number and sets dirty_ even when the rectangle misses the
        // frame or repeats the same pixels.
        const std::uint64_t seq = ++seq_;
        const std::size_t srcLen = src.size();
        // Only the rows inside the frame: a server's height may be anything.
        const long long firstRow = std::max(0LL, -static_cast<long long>(y));
        const long long endRow = std::min(static_cast<long long>(h), static_cast<long long>(height_) - y);
        for (long long r = firstRow; r < endRow; ++r) {
            const long long row = static_cast<long long>(y) + r;
            std::size_t srcOff = static_cast<std::size_t>(r) * static_cast<std::size_t>(w) * 4;
            long long visible = w, col = x;
            // Columns left of the frame are skipped in the source too: x = -3, w = 10 starts 12
            // bytes into the row and shows 7 pixels at column 0.
            if (x < 0) {
                srcOff += static_cast<std::size_t>(-static_cast<long long>(x)) * 4;
                col = 0;
                visible = static_cast<long long>(w) + x;
            }
            visible = std::min<long long>(visible, width_ - col);
            if (visible <= 0 || srcOff >= srcLen) continue;
            std::size_t dstOff = (static_cast<std::size_t>(row) * width_ + static_cast<std::size_t>(col)) * 4;
            // The source may be shorter than w x h promises; the copy ends where its bytes do, and
            // rows starting beyond them were skipped above.
            std::size_t n = std::min({static_cast<std::size_t>(visible) * 4, srcLen - srcOff, data_.size() - dstOff});
            Convert(data_.data() + dstOff, src.data() + srcOff, n / 4, Order::RGBA, order_);
            touch({static_cast<int>(col), static_cast<int>(row), static_cast<int>((n + 3) / 4), 1}, seq, now);
        }
        dirty_ = true;
    }
    // After the block, because notifyChange takes mu_ itself.
    notifyChange();
}

bool PixelBuffer::IsDirty() const
{
    ReaderLock lock(mu_);
    return dirty_;
}

void PixelBuffer::ClearDirty()
{
    WriterLock lock(mu_);
    dirty_ = false;
}

void PixelBuffer::Publish(const std::uint8_t* src, int width, int height, int stride, const std::vector<Rect>& rects,
    Order order)
{
    if (!src || width <= 0 || height <= 0) return;
    // No stride given means rows without gaps.
    if (stride <= 0) stride = width * 4;
    bool any = false;
    {
        WriterLock lock(mu_);
        const auto now = Now();
        const std::uint64_t seq = seq_ + 1; // taken only when something changed
        // A new size ignores rects and takes the whole frame, since nothing of the old picture can
        // be compared with it.
        if (width != width_ || height != height_) {
            resize(width, height);
            order_ = order;
            for (int row = 0; row < height_; ++row)
                std::memcpy(data_.data() + static_cast<std::size_t>(row) * width_ * 4, src + static_cast<std::size_t>(row) * stride,
                    static_cast<std::size_t>(width_) * 4);
            touch({0, 0, width_, height_}, seq, now);
            any = true;
        } else {
            // A renderer keeps its order; should one change it, the picture
            // is turned over once.
            if (order != order_) {
                // Must come before the compare below, which works on raw bytes. The colours stay
                // the same, so no tile is touched for it.
                Convert(data_.data(), data_.data(), data_.size() / 4, order_, order);
                order_ = order;
            }
            // One mark per tile, so overlapping rectangles cost a single compare. A rectangle {70,
            // 10, 4, 4} marks tile 1 of the first row, and then all of x 64 to 127 is read from
            // src: the source must hold valid pixels around the rectangles too.
            std::vector<char> mask(tiles_.size(), 0);
            for (const Rect& raw : rects) {
                Rect r = clipRect(raw, width_, height_);
                if (r.w <= 0) continue;
                for (int ty = r.y / TileSize; ty <= (r.y + r.h - 1) / TileSize; ++ty)
                    for (int tx = r.x / TileSize; tx <= (r.x + r.w - 1) / TileSize; ++tx)
                        mask[static_cast<std::size_t>(ty) * tilesX_ + tx] = 1;
            }
            // Servers repaint areas that did not change (the shadow server
            // sends its whole screen again and again): only tiles whose
            // pixels differ count as changed. The compare costs about what
            // the copy does.
            for (int ty = 0; ty < tilesY_; ++ty)
                for (int tx = 0; tx < tilesX_; ++tx) {
                    if (!mask[static_cast<std::size_t>(ty) * tilesX_ + tx]) continue;
                    Rect r = clipRect({tx * TileSize, ty * TileSize, TileSize, TileSize}, width_, height_);
                    bool changed = false;
                    const std::size_t n = static_cast<std::size_t>(r.w) * 4;
                    for (int row = r.y; row < r.y + r.h; ++row) {
                        const std::size_t at = (static_cast<std::size_t>(row) * width_ + r.x) * 4;
                        const std::uint8_t* from = src + static_cast<std::size_t>(row) * stride + static_cast<std::size_t>(r.x) * 4;
                        // All four bytes count, so a difference in the fourth alone also makes the
                        // tile changed.
                        if (std::memcmp(data_.data() + at, from, n) == 0) continue;
                        std::memcpy(data_.data() + at, from, n);
                        changed = true;
                    }
                    if (changed) touch(r, seq, now);
                    any = any || changed;
                }
        }
        if (any) {
            // Stored before the lock is released, so no reader finds a tile newer than the frame's
            // own sequence.
            seq_ = seq;
            dirty_ = true;
        }
    }
    if (any) notifyChange();
}

void PixelBuffer::notifyChange()
{
    std::uint64_t seq;
    {
        ReaderLock lock(mu_);
        seq = seq_;
    }
    {
        MutexLock lock(waitMu_);
        // Two writers may get here in the opposite order to their changes; the maximum keeps a
        // late 5 from replacing a 6 already announced.
        waitSeq_ = std::max(waitSeq_, seq);
    }
    waitCv_.notify_all();
}

std::uint64_t PixelBuffer::Seq() const
{
    ReaderLock lock(mu_);
    return seq_;
}

// Returns at once for a since of 0, as waitSeq_ starts at 1. A result not above since means the
// wait ended without a change. seq_ is raised before waitSeq_, so a Read after waking finds at
// least the sequence returned here. giveUp runs with waitMu_ held and must not call Waiting,
// Closed, Interrupt or Close on this buffer.
std::uint64_t PixelBuffer::WaitChange(std::uint64_t since, Clock::time_point deadline,
    const std::function<bool()>& giveUp) const
{
    MutexLock lock(waitMu_);
    ++waiting_;
    // The loop also absorbs spurious wake-ups, which condition variables permit.
    while (waitSeq_ <= since && !closed_ && !(giveUp && giveUp()))
        if (waitCv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    --waiting_;
    return waitSeq_;
}

void PixelBuffer::Interrupt() const
{
    // Taking the lock orders this after a waiter's check of giveUp, so the
    // wake-up is not lost between its check and its sleep.
    { MutexLock lock(waitMu_); }
    waitCv_.notify_all();
}

int PixelBuffer::Waiting() const
{
    MutexLock lock(waitMu_);
    return waiting_;
}

void PixelBuffer::Close()
{
    {
        MutexLock lock(waitMu_);
        // Nothing sets this back; later waits return without sleeping, while the picture stays
        // readable.
        closed_ = true;
    }
    waitCv_.notify_all();
}

bool PixelBuffer::Closed() const
{
    MutexLock lock(waitMu_);
    return closed_;
}

// The pointers in the View hold only during the call, as a later resize may move the storage. The
// reader must not call Update, Publish or ClearDirty here: they would wait for the lock it is
// holding.
void PixelBuffer::Read(const std::function<void(const View&)>& reader) const
{
    ReaderLock lock(mu_);
    reader(View{width_, height_, data_.data(), order_, seq_, tilesX_, tilesY_, tiles_.data()});
}

} // namespace tarnel::rdp

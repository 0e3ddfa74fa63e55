#pragma once
// The frame of one RDP session: pixels of four bytes, rows top to bottom, no
// gaps, kept in the renderer's own byte order so that publishing a frame
// costs one copy; what it hands out (GetFrame) is RGBA.
// Besides the pixels it keeps, per 64 x 64 tile, the sequence number and
// times of its last two changes, so a viewer can ask for what changed since
// the picture it last received without the renderer tracking viewers.

#include "base/mutex.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tarnel::rdp {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

class PixelBuffer {
public:
    using Clock = std::chrono::steady_clock;
    // What stamps the tiles' changes; FrameUpdater judges their age by it
    // too. Tests give a clock of their own.
    using ClockFn = std::function<Clock::time_point()>;
    static constexpr int TileSize = 64;

    struct Tile {
        std::uint64_t seq = 0;      // the change that last touched it
        Clock::time_point at{};     // when
        Clock::time_point prevAt{}; // the change before that
    };

    // The byte order of a rendered frame's pixels. Renderers are fastest in
    // their own (FreeRDP's is BGRA); the buffer keeps the last publisher's.
    enum class Order { RGBA, BGRA };

    // n pixels from src in one order to dst in another (the same buffer
    // allowed: swapping red and blue undoes itself).
    static void Convert(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, Order from, Order to);

    // What a reader sees under the read lock.
    struct View {
        int width, height;
        const std::uint8_t* data; // in order
        Order order;
        std::uint64_t seq;
        int tilesX, tilesY;
        const Tile* tiles;
    };

    PixelBuffer(int width, int height, ClockFn clock = {});

    int Width() const;
    int Height() const;

    // A copy of the whole frame, in RGBA.
    std::vector<std::uint8_t> GetFrame() const;
    // The same with its size, from one read, so the two always belong together.
    struct Snapshot {
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgba;
    };
    Snapshot TakeSnapshot() const;
    // Copies a w x h RGBA rectangle (rows of w * 4 bytes) to (x, y), clipped
    // to the frame.
    void Update(int x, int y, int w, int h, std::span<const std::uint8_t> src);
    bool IsDirty() const;
    void ClearDirty();

    // Copies the given areas of a rendered frame (rows stride bytes apart)
    // in, at tile granularity; only tiles whose pixels differ count as
    // changed. A frame of another size replaces the whole picture.
    void Publish(const std::uint8_t* src, int width, int height, int stride, const std::vector<Rect>& rects,
        Order order = Order::RGBA);

    std::uint64_t Seq() const;
    // The time by the buffer's clock.
    Clock::time_point Now() const { return clock_ ? clock_() : Clock::now(); }
    // Blocks until the sequence passes since, the buffer is closed, the
    // deadline comes or giveUp (checked on every wake-up) says so; returns
    // the sequence then.
    std::uint64_t WaitChange(std::uint64_t since, Clock::time_point deadline,
        const std::function<bool()>& giveUp = {}) const;
    // Wakes the waiters without a change, so one no longer wanted sees its
    // giveUp and leaves.
    void Interrupt() const;
    // How many calls wait in WaitChange now (a test waits for a long poll to
    // be parked before it paints).
    int Waiting() const;
    // Wakes every waiter for good (the session ended).
    void Close();
    bool Closed() const;

    void Read(const std::function<void(const View&)>& reader) const;

private:
    void resize(int width, int height) REQUIRES(mu_);
    // Marks the tiles under r (already clipped) as changed by change seq.
    void touch(const Rect& r, std::uint64_t seq, Clock::time_point now) REQUIRES(mu_);
    void notifyChange() EXCLUDES(mu_, waitMu_);

    const ClockFn clock_;

    // The picture and its change journal: written by the renderer, read by
    // viewers and the frame updaters.
    mutable SharedMutex mu_;
    int width_ GUARDED_BY(mu_);
    int height_ GUARDED_BY(mu_);
    std::vector<std::uint8_t> data_ GUARDED_BY(mu_);
    Order order_ GUARDED_BY(mu_) = Order::RGBA; // of data_
    bool dirty_ GUARDED_BY(mu_) = false;
    int tilesX_ GUARDED_BY(mu_) = 0;
    int tilesY_ GUARDED_BY(mu_) = 0;
    std::vector<Tile> tiles_ GUARDED_BY(mu_);
    // Never 0, which viewers send to ask for everything. Mirrored in
    // waitSeq_ for the waiters.
    std::uint64_t seq_ GUARDED_BY(mu_) = 1;

    // Leaf lock for the waiters; taken after mu_ is released, never with it.
    mutable Mutex waitMu_;
    mutable std::condition_variable waitCv_;
    std::uint64_t waitSeq_ GUARDED_BY(waitMu_) = 1;
    bool closed_ GUARDED_BY(waitMu_) = false;
    mutable int waiting_ GUARDED_BY(waitMu_) = 0;
};

// Clips r to a width x height frame; an empty rectangle when nothing is left.
Rect clipRect(Rect r, int width, int height);

} // namespace tarnel::rdp

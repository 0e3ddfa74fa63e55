// libFuzzer target for the frame buffer and the frame-update encoder, with
// what an RDP server controls: the frame's size and the rectangles and
// pixels of its updates, including sizes and positions far outside the frame.
// Beyond "no crash", it checks that every rectangle sent to the page lies
// inside the frame and carries exactly its pixels, and that the whole-frame
// update covers every pixel once.

#include "rdp/frame_updates.h"
#include "rdp/pixel_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using tarnel::rdp::FrameUpdatePolicy;
using tarnel::rdp::FrameUpdater;
using tarnel::rdp::PixelBuffer;
using tarnel::rdp::Rect;

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

// Reads the input front to back; past its end, zeros.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte()
    {
        if (!n) return 0;
        --n;
        return *p++;
    }
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    // Mostly small values near the frame, sometimes anywhere in int's range.
    int coordinate()
    {
        std::uint8_t kind = byte();
        if (kind < 200) return static_cast<int>(byte()) - 32 + (kind & 0x3) * 64;
        return static_cast<int>(u32());
    }
    int size(int max) { return 1 + byte() % max; }
};

void checkUpdate(const tarnel::rdp::FrameUpdate& u, const std::vector<std::uint8_t>& frame, bool whole)
{
    std::vector<std::uint8_t> covered(static_cast<std::size_t>(u.width) * u.height, 0);
    for (const auto& r : u.rects) {
        check(r.w > 0 && r.h > 0 && r.x >= 0 && r.y >= 0);
        check(static_cast<long long>(r.x) + r.w <= u.width && static_cast<long long>(r.y) + r.h <= u.height);
        check(r.format == "raw");
        check(r.data.size() == static_cast<std::size_t>(r.w) * r.h * 4);
        for (int row = 0; row < r.h; ++row) {
            const std::uint8_t* want = frame.data() + (static_cast<std::size_t>(r.y + row) * u.width + r.x) * 4;
            check(std::memcmp(r.data.data() + static_cast<std::size_t>(row) * r.w * 4, want, static_cast<std::size_t>(r.w) * 4) == 0);
            for (int col = 0; col < r.w; ++col) ++covered[static_cast<std::size_t>(r.y + row) * u.width + r.x + col];
        }
    }
    if (whole)
        for (auto c : covered) check(c == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in{data, size};
    // Raw pixels only: the JPEG encoder is a library's, and its output cannot
    // be compared with the frame.
    FrameUpdatePolicy policy;
    policy.jpegMinPixels = std::numeric_limits<int>::max();
    auto buffer = std::make_shared<PixelBuffer>(in.size(200), in.size(200));
    FrameUpdater updater(buffer, policy);

    std::uint64_t seq = 0;
    for (int step = 0; step < 8 && in.n; ++step) {
        switch (in.byte() % 3) {
        case 0: { // pixels for a rectangle, as many bytes as the input has left
            int x = in.coordinate(), y = in.coordinate(), w = in.coordinate(), h = in.coordinate();
            std::vector<std::uint8_t> src(in.byte() * 16u);
            for (auto& b : src) b = in.byte();
            buffer->Update(x, y, w, h, src);
            break;
        }
        case 1: { // a rendered frame (perhaps of a new size) with its changed areas
            int width = in.size(200), height = in.size(200);
            int stride = width * 4 + (in.byte() % 3) * 4;
            std::vector<std::uint8_t> src(static_cast<std::size_t>(stride) * height);
            std::uint8_t fill = in.byte();
            for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(fill + i * (fill | 1) / 7);
            std::vector<Rect> rects(in.byte() % 4);
            for (auto& r : rects) r = {in.coordinate(), in.coordinate(), in.coordinate(), in.coordinate()};
            buffer->Publish(src.data(), width, height, stride, rects,
                in.byte() & 1 ? PixelBuffer::Order::BGRA : PixelBuffer::Order::RGBA);
            break;
        }
        case 2: { // a viewer asks for what changed, or for everything
            const bool whole = in.byte() & 1;
            auto u = updater.Get(whole ? 0 : seq, 0);
            check(u.ok());
            checkUpdate(*u, buffer->GetFrame(), whole);
            check(u->width == buffer->Width() && u->height == buffer->Height());
            seq = u->seq;
            break;
        }
        }
        // Clipping keeps any rectangle inside the frame.
        Rect r{in.coordinate(), in.coordinate(), in.coordinate(), in.coordinate()};
        Rect c = tarnel::rdp::clipRect(r, buffer->Width(), buffer->Height());
        check(c == Rect{} || (c.w > 0 && c.h > 0 && c.x >= 0 && c.y >= 0 && c.x + c.w <= buffer->Width() &&
                                 c.y + c.h <= buffer->Height()));
    }
    auto u = updater.Get(0, 0);
    check(u.ok());
    checkUpdate(*u, buffer->GetFrame(), true);
    return 0;
}

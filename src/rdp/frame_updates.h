#pragma once
// Serves one viewer of a session the changes of its frame since the picture
// it last received. Areas that keep changing and are large go as JPEG (raw
// RGBA of a full 1080p screen is 8 MB a frame, more than the page's bridge
// carries at a usable rate); once such an area has been still for a moment
// it is sent again as raw pixels, so the picture ends up exact.

#include "base/error.h"
#include "base/mutex.h"
#include "rdp/pixel_buffer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::rdp {

struct FrameRect {
    int x = 0, y = 0, w = 0, h = 0;
    std::string format; // "raw" (RGBA rows, w * h * 4 bytes) or "jpeg"
    std::vector<std::uint8_t> data;
};

struct FrameUpdate {
    std::uint64_t seq = 0;
    int width = 0, height = 0;
    std::vector<FrameRect> rects;
};

// {"seq", "width", "height", "rects": [{"x","y","w","h","format","data" (Base64)}]}
void to_json(nlohmann::json& j, const FrameUpdate& u);

// The same update as bytes, every number little-endian:
//   header, 24 bytes: "TRF1", u32 width, u32 height, u32 rect count, u64 seq
//   per rect, 24 bytes then the data: u32 x, y, w, h, u32 format
//   (0 raw RGBA rows, 1 JPEG), u32 data length, the data
inline constexpr std::size_t binaryHeaderSize = 24;
inline constexpr std::size_t binaryRectHeaderSize = 24;
std::vector<std::uint8_t> encodeBinary(const FrameUpdate& u);

// Times are by the buffer's clock (PixelBuffer::Now), which stamped the tiles.
struct FrameUpdatePolicy {
    // A tile that changed again within this time is "moving"...
    std::chrono::milliseconds movingWithin{200};
    // ...until it has been still this long: longer than a busy view takes
    // to ask again, so a view that falls behind a moving picture gets it
    // lossy rather than whole and exact, which would only set it further
    // behind.
    std::chrono::milliseconds movingFor{1000};
    // A tile last sent lossy is resent raw once it has been still this long.
    std::chrono::milliseconds refreshAfter{150};
    // Moving areas at least this large (pixels) go as JPEG.
    int jpegMinPixels = 256 * 256;
    int jpegQuality = 85;
    // A still desktop costs one request per this long.
    int maxWaitMs = 25000;
};

class FrameUpdater {
public:
    explicit FrameUpdater(std::shared_ptr<PixelBuffer> buffer, FrameUpdatePolicy policy = {});

    // sinceSeq 0, or not the seq this updater last served: the whole frame.
    // Otherwise what changed since, waiting up to waitMs (capped) for a
    // change; no change gives no rectangles and the same seq. A newer call
    // ends a waiting one at once (with no change): the viewer that sent it
    // has given up on it, and the newer one would otherwise queue behind it.
    Result<FrameUpdate> Get(std::uint64_t sinceSeq, int waitMs) EXCLUDES(mu_);

private:
    using Clock = PixelBuffer::Clock;
    // The earliest time a lossy tile becomes due for its raw resend.
    std::optional<Clock::time_point> nextRefresh(const PixelBuffer::View& v) const REQUIRES(mu_);

    const std::shared_ptr<PixelBuffer> buffer_; // locks itself
    const FrameUpdatePolicy policy_;

    // Calls begun; a waiting call whose number is not the last leaves.
    std::atomic<std::uint64_t> calls_{0};

    // One request at a time; taken before the buffer's locks.
    Mutex mu_;
    std::uint64_t lastServed_ GUARDED_BY(mu_) = 0;
    bool served_ GUARDED_BY(mu_) = false;
    std::vector<char> lossy_ GUARDED_BY(mu_); // per tile: last sent as JPEG
    int lossyTilesX_ GUARDED_BY(mu_) = 0;
    int lossyTilesY_ GUARDED_BY(mu_) = 0;
};

// Rows of pixels in the given order to a JPEG picture (libturbojpeg).
Result<std::vector<std::uint8_t>> encodeJPEG(const std::uint8_t* pixels, int width, int height, int quality,
    PixelBuffer::Order order = PixelBuffer::Order::RGBA);

} // namespace tarnel::rdp

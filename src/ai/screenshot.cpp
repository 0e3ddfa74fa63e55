#include "ai/screenshot.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace tarnel::ai {
namespace {

constexpr int markerRadius = 12;
constexpr int markerArm = 18;
constexpr int markerLine = 2;

Status checkSize(std::span<const std::uint8_t> rgba, int width, int height)
{
    const std::int64_t expected = static_cast<std::int64_t>(width) * height * 4;
    if (width <= 0 || height <= 0)
        return Error("invalid picture size " + std::to_string(width) + "x" + std::to_string(height));
    if (static_cast<std::int64_t>(rgba.size()) < expected)
        return Error("RGBA buffer too small: got " + std::to_string(rgba.size()) + " bytes, expected " +
                     std::to_string(expected) + " for " + std::to_string(width) + "x" + std::to_string(height));
    return ok();
}

void paint(std::uint8_t* rgba, int width, int height, int x, int y)
{
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * width + x) * 4;
    p[0] = 255;
    p[1] = 0;
    p[2] = 0;
    p[3] = 255;
}

void drawMarker(std::uint8_t* rgba, int width, int height, Point at)
{
    const int reach = std::max(markerRadius + markerLine, markerArm);
    for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
            // The cross: two lines markerLine wide, the point in their corner.
            bool cross = (dx >= 0 && dx < markerLine && std::abs(dy) <= markerArm) ||
                         (dy >= 0 && dy < markerLine && std::abs(dx) <= markerArm);
            double d = std::hypot(dx, dy);
            bool ring = d >= markerRadius - markerLine / 2.0 && d < markerRadius + markerLine / 2.0;
            if (cross || ring) paint(rgba, width, height, at.x + dx, at.y + dy);
        }
    }
}

} // namespace

ScaledSize scaledSize(int width, int height, int maxWidth, int maxHeight)
{
    if (width <= maxWidth && height <= maxHeight) return {width, height};
    double aspect = static_cast<double>(width) / height;
    int tw = maxWidth;
    int th = static_cast<int>(maxWidth / aspect);
    if (th > maxHeight) {
        tw = static_cast<int>(maxHeight * aspect);
        th = maxHeight;
    }
    return {std::max(tw, 1), std::max(th, 1)};
}

Point toDesktop(Point picture, ScaledSize pictureSize, int desktopWidth, int desktopHeight)
{
    auto map = [](int v, int from, int to) {
        if (from <= 0 || to <= 0) return 0;
        std::int64_t out = from == to ? v : (2 * static_cast<std::int64_t>(v) + 1) * to / (2 * static_cast<std::int64_t>(from));
        return static_cast<int>(std::clamp<std::int64_t>(out, 0, to - 1));
    };
    return {map(picture.x, pictureSize.width, desktopWidth), map(picture.y, pictureSize.height, desktopHeight)};
}

Result<std::vector<std::uint8_t>> EncodeScreenshot(std::span<const std::uint8_t> rgba, int width, int height,
                                                   int maxWidth, int maxHeight, int quality)
{
    TRY_STATUS(checkSize(rgba, width, height));
    if (quality < 1 || quality > 100) quality = 75;
    const ScaledSize target = scaledSize(width, height, maxWidth, maxHeight);

    const std::uint8_t* pixels = rgba.data();
    std::vector<std::uint8_t> scaled;
    if (target.width != width || target.height != height) {
        scaled.resize(static_cast<std::size_t>(target.width) * target.height * 4);
        std::vector<int> sourceX(target.width);
        for (int x = 0; x < target.width; ++x)
            sourceX[x] = static_cast<int>(static_cast<std::int64_t>(x) * width / target.width);
        for (int y = 0; y < target.height; ++y) {
            const int sy = static_cast<int>(static_cast<std::int64_t>(y) * height / target.height);
            const std::uint8_t* srcRow = rgba.data() + static_cast<std::size_t>(sy) * width * 4;
            std::uint8_t* dstRow = scaled.data() + static_cast<std::size_t>(y) * target.width * 4;
            for (int x = 0; x < target.width; ++x) std::memcpy(dstRow + x * 4, srcRow + sourceX[x] * 4, 4);
        }
        pixels = scaled.data();
    }

    tjhandle tj = tjInitCompress();
    if (!tj) return wrap("encode JPEG", Error(tjGetErrorStr2(nullptr)));
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj, pixels, target.width, target.width * 4, target.height, TJPF_RGBX, &out, &size,
                         TJSAMP_420, quality, 0);
    Result<std::vector<std::uint8_t>> result = rc == 0
        ? Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(out, out + size))
        : Result<std::vector<std::uint8_t>>(wrap("encode JPEG", Error(tjGetErrorStr2(tj))));
    tjFree(out);
    tjDestroy(tj);
    return result;
}

Result<std::vector<std::uint8_t>> EncodeWithMarker(std::span<const std::uint8_t> rgba, int width, int height,
                                                   Point desktopPoint, int maxWidth, int maxHeight, int quality)
{
    TRY_STATUS(checkSize(rgba, width, height));
    std::vector<std::uint8_t> marked(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(width) * height * 4);
    drawMarker(marked.data(), width, height, desktopPoint);
    return EncodeScreenshot(marked, width, height, maxWidth, maxHeight, quality);
}

} // namespace tarnel::ai

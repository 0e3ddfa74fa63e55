#pragma once
// The pictures of a remote desktop that the copilot looks at: scaled down to
// fit the provider's limits and encoded as JPEG, and the way back from a point
// in such a picture to the desktop pixel it shows.

#include "base/error.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tarnel::ai {

struct ScaledSize {
    int width;
    int height;
};

struct Point {
    int x;
    int y;
};

// The size a width x height desktop is shown at: unchanged when it fits in
// maxWidth x maxHeight, else scaled down keeping its aspect (never below 1).
ScaledSize scaledSize(int width, int height, int maxWidth, int maxHeight);

// The desktop pixel under a point of the scaled picture (the centre of the
// desktop pixels it stands for), kept inside the desktop.
Point toDesktop(Point picture, ScaledSize pictureSize, int desktopWidth, int desktopHeight);

// RGBA pixels (bytes beyond width*height*4 are ignored) as a baseline JPEG of
// scaledSize(...), nearest neighbour. A quality outside 1..100 means 75.
Result<std::vector<std::uint8_t>> EncodeScreenshot(std::span<const std::uint8_t> rgba, int width, int height,
                                                   int maxWidth, int maxHeight, int quality);

// The same picture with a red ring and cross at desktopPoint, so the user
// sees where a click would land before approving it.
Result<std::vector<std::uint8_t>> EncodeWithMarker(std::span<const std::uint8_t> rgba, int width, int height,
                                                   Point desktopPoint, int maxWidth, int maxHeight, int quality);

} // namespace tarnel::ai

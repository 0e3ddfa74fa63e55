// The pictures the project's own RDP server draws, and the tests that check
// what a client made of them: the same two motions as bench/x_animate.py,
// so the view's frame counter reads either server alike.
//
//   small: a 256 x 256 square at (64, 64) changes colour each frame, with
//          a bar sweeping across it, on a still background (the bar
//          stays inside the square)
//   full:  every pixel changes each frame (60-pixel bands whose colours
//          shift)
// In both, the 16 x 16 pixels at the top-left take a new colour with every
// frame, drawn last, so a viewer can count whole frames.
//
// Pixels are 32-bit 0x00RRGGBB words (BGRX bytes), row after row.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tarnel::testing {

enum class Motion { Small, Full };

// A changed rectangle. Rectangles of the same size and the same content
// number hold the same pixels, so a server can encode each picture once.
struct PictureRect {
    int x = 0, y = 0, width = 0, height = 0;
    std::uint64_t content = 0;
};

inline constexpr std::uint32_t kAnimationBackground = 0x204060;
inline constexpr int kAnimationMarker = 16;

// A cheap walk through bright colours.
inline std::uint32_t animationColour(std::uint64_t i)
{
    const std::uint32_t r = (i * 53) & 0xFF, g = (i * 97 + 85) & 0xFF, b = (i * 151 + 170) & 0xFF;
    return r << 16 | g << 8 | b;
}

inline void fillPicture(std::uint32_t* pixels, int stride, std::uint32_t colour, PictureRect r)
{
    for (int y = r.y; y < r.y + r.height; ++y) std::fill_n(pixels + static_cast<std::size_t>(y) * stride + r.x, r.width, colour);
}

// Paints frame `frame` over what frame - 1 left (the background before frame
// 0) and returns the rectangles that changed, the marker last: the full
// motion's bands one by one, each one colour. Whatever does not fit a small
// desktop is left out.
inline std::vector<PictureRect> drawAnimationFrame(std::uint32_t* pixels, int width, int height, Motion motion, std::uint64_t frame)
{
    const auto clip = [&](PictureRect r) {
        r.width = std::max(0, std::min(r.width, width - r.x));
        r.height = std::max(0, std::min(r.height, height - r.y));
        return r;
    };
    std::vector<PictureRect> changed;
    // Content numbers: a colour alone, or (the square) its colours and the
    // bar's place, which repeat every 256 and 62 frames.
    constexpr std::uint64_t kSolid = 1ull << 32, kSquare = 2ull << 32;
    const auto add = [&](PictureRect r) {
        if (r.width > 0 && r.height > 0) changed.push_back(r);
    };
    if (motion == Motion::Full) {
        constexpr int kBand = 60;
        for (int k = 0, x = 0; x < width; ++k, x += kBand) {
            PictureRect band = clip({x, 0, kBand, height, kSolid | animationColour(frame + k)});
            fillPicture(pixels, width, animationColour(frame + k), band);
            add(band);
        }
    } else {
        constexpr int kSize = 256, kAt = 64;
        const PictureRect square = clip({kAt, kAt, kSize, kSize, kSquare | frame % (256 * 31)});
        fillPicture(pixels, width, animationColour(frame), square);
        fillPicture(pixels, width, animationColour(frame + 7), clip({kAt + static_cast<int>(frame * 4 % (kSize - 8)), kAt, 8, kSize}));
        add(square);
    }
    const PictureRect marker = clip({0, 0, kAnimationMarker, kAnimationMarker, kSolid | animationColour(frame)});
    fillPicture(pixels, width, animationColour(frame), marker);
    if (motion == Motion::Small) add(marker);
    return changed;
}

} // namespace tarnel::testing

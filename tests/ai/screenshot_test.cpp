/*
 * Tests the way from a raw RGBA desktop picture to a scaled JPEG, and from a point in that picture
 * back to the desktop. Pictures are built in memory, encoded, then read back through TurboJPEG, so
 * size, subsampling and colours are judged from the JPEG itself. JPEG is lossy, so decoded colours
 * are held to thresholds, while whole encodings are compared only with one another. The size and
 * point arithmetic is also tested alone, against tables of exact numbers.
 */
#include "ai/screenshot.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tarnel::ai {
namespace {

// Rows have no padding, so pixel (x, y) starts at (y * w + x) * 4. The cast comes first so that
// the whole product is computed in size_t.
std::vector<std::uint8_t> solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
    return px;
}

// subsamp starts at -1 because 0 is a real TurboJPEG value (TJSAMP_444) and would look like a
// header that had been read.
struct Header {
    int width = 0, height = 0, subsamp = -1;
};

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed read
// the handle is still destroyed.
Header readHeader(const std::vector<std::uint8_t>& jpeg)
{
    Header h;
    int colorspace = 0;
    tjhandle tj = tjInitDecompress();
    EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &h.width, &h.height, &h.subsamp, &colorspace), 0);
    tjDestroy(tj);
    return h;
}

// Callers pass the size from the JPEG header, since w and h set both the buffer and the row pitch
// of w * 3. The red byte of pixel (x, y) is then at (y * w + x) * 3.
std::vector<std::uint8_t> decodeRGB(const std::vector<std::uint8_t>& jpeg, int w, int h)
{
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 3);
    tjhandle tj = tjInitDecompress();
    EXPECT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), w, w * 3, h, TJPF_RGB, 0), 0);
    tjDestroy(tj);
    return out;
}

TEST(Screenshot, ScalesToFitKeepingTheAspect)
{
    struct Case {
        int w, h, wantW, wantH;
    };
    // The tighter side sets the scale and the other is rounded down: 1366x768 is limited by its
    // width, and 768 * 1280 / 1366 = 719.6 gives 719. A picture that already fits, such as
    // 800x600, is not enlarged. A side that would round down to 0 becomes 1, as with 2 * 1280 /
    // 5000 = 0.5.
    const std::vector<Case> cases = {
        {1920, 1080, 1280, 720}, {1920, 1200, 1152, 720}, {1024, 768, 960, 720},
        {1366, 768, 1280, 719},  {1280, 720, 1280, 720},  {800, 600, 800, 600},
        {5000, 2, 1280, 1},      {2, 5000, 1, 720},
    };
    for (const auto& c : cases) {
        ScaledSize s = scaledSize(c.w, c.h, 1280, 720);
        EXPECT_EQ(s.width, c.wantW) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.wantH) << c.w << "x" << c.h;
    }
    // The encoded picture has that size, as baseline 4:2:0.
    for (const auto& c : std::vector<Case>{{1920, 1080, 1280, 720}, {1366, 768, 1280, 719}, {1280, 720, 1280, 720}}) {
        auto jpeg = EncodeScreenshot(solid(c.w, c.h, 10, 120, 200), c.w, c.h, 1280, 720, 80);
        ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
        Header h = readHeader(*jpeg);
        EXPECT_EQ(h.width, c.wantW);
        EXPECT_EQ(h.height, c.wantH);
        EXPECT_EQ(h.subsamp, TJSAMP_420);
    }
}

TEST(Screenshot, TheBufferMustHoldEveryPixel)
{
    std::vector<std::uint8_t> px(100);
    auto short_ = EncodeScreenshot(px, 10, 10, 1280, 720, 75);
    ASSERT_FALSE(short_.ok());
    EXPECT_EQ(short_.error().message(), "RGBA buffer too small: got 100 bytes, expected 400 for 10x10");
    EXPECT_FALSE(EncodeWithMarker(px, 10, 10, {5, 5}, 1280, 720, 75).ok());

    // Longer is fine: the bytes past the picture are ignored.
    auto exact = solid(16, 16, 200, 0, 0);
    auto longer = exact;
    longer.resize(longer.size() + 77, 0xAB);
    EXPECT_EQ(EncodeScreenshot(longer, 16, 16, 1280, 720, 75).value(), EncodeScreenshot(exact, 16, 16, 1280, 720, 75).value());
}

TEST(Screenshot, QualityOutOfRangeMeans75)
{
    // A picture with detail, so the quality shows in the bytes.
    std::vector<std::uint8_t> px(64 * 48 * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 5));
    auto at75 = EncodeScreenshot(px, 64, 48, 1280, 720, 75).value();
    EXPECT_EQ(EncodeScreenshot(px, 64, 48, 1280, 720, 0).value(), at75);
    EXPECT_EQ(EncodeScreenshot(px, 64, 48, 1280, 720, 101).value(), at75);
    // Guards the two checks above: if this picture gave the same bytes at every quality, they
    // would pass without showing the fallback to 75.
    EXPECT_NE(EncodeScreenshot(px, 64, 48, 1280, 720, 95).value(), at75);
}

TEST(Screenshot, NearestNeighbourTakesTheTopLeftSource)
{
    // Left half black, right half white; scaled 4:1 the edge stays sharp.
    const int w = 400, h = 40;
    auto px = solid(w, h, 0, 0, 0);
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x)
            for (int c = 0; c < 3; ++c) px[(static_cast<std::size_t>(y) * w + x) * 4 + c] = 255;
    // 400x40 fitted into 100x100 becomes 100x10, so source column 200, where white begins, lands
    // on picture column 50.
    auto jpeg = EncodeScreenshot(px, w, h, 100, 100, 100).value();
    ASSERT_EQ(readHeader(jpeg).width, 100);
    auto rgb = decodeRGB(jpeg, 100, 10);
    // Columns 10 and 90 come from source columns 40 and 360, well inside each half. They also lie
    // outside the 8-pixel JPEG block that holds the edge (columns 48 to 55), so its coding loss
    // does not reach them.
    EXPECT_LT(rgb[(5 * 100 + 10) * 3], 30);
    EXPECT_GT(rgb[(5 * 100 + 90) * 3], 225);
}

TEST(Screenshot, TheMarkerIsRedAtThePoint)
{
    const int w = 1920, h = 1080;
    auto px = solid(w, h, 40, 40, 40);
    struct Case {
        Point at;
        int maxW, maxH;
    };
    // Full size, scaled, and at a corner where the marker is clipped.
    for (const auto& c : std::vector<Case>{{{600, 400}, 1920, 1080}, {{600, 400}, 1280, 720}, {{0, 0}, 1920, 1080},
                                           {{1919, 1079}, 1920, 1080}}) {
        auto jpeg = EncodeWithMarker(px, w, h, c.at, c.maxW, c.maxH, 90);
        ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
        Header hd = readHeader(*jpeg);
        auto rgb = decodeRGB(*jpeg, hd.width, hd.height);
        auto pixel = [&](int x, int y) { return &rgb[(static_cast<std::size_t>(y) * hd.width + x) * 3]; };
        ScaledSize size{hd.width, hd.height};
        // The picture point that maps back to the desktop point.
        int x = static_cast<int>(static_cast<std::int64_t>(c.at.x) * hd.width / w);
        // Rounds down: in the 1280x720 picture, desktop point (600, 400) is looked up at (400,
        // 266).
        int y = static_cast<int>(static_cast<std::int64_t>(c.at.y) * hd.height / h);
        const std::uint8_t* p = pixel(x, y);
        // The background is 40 in each channel, so red above 170 must come from the marker, and
        // low green and blue rule out a white one.
        EXPECT_GT(p[0], 170) << c.at.x << "," << c.at.y;
        EXPECT_LT(p[1], 90);
        EXPECT_LT(p[2], 90);
        // Far from the marker the picture is unchanged.
        const std::uint8_t* far = pixel(hd.width / 2 + 200 < hd.width ? hd.width / 2 + 200 : 5, 5);
        EXPECT_LT(far[0], 70);
        (void)size;
    }
    // The caller's pixels are left alone.
    EXPECT_EQ(px[(400 * w + 600) * 4], 40);
}

TEST(Screenshot, PicturePointsMapBackToTheDesktop)
{
    struct Case {
        Point picture;
        ScaledSize size;
        int dw, dh;
        Point want;
    };
    // Plain truncation is not enough here: picture x 1 scales to 1 * 1920 / 1280 = 1.5 and must
    // give 2. Points outside the picture are clamped to the desktop, so (5000, -3) becomes (1919,
    // 0).
    const std::vector<Case> cases = {
        {{0, 0}, {1280, 720}, 1920, 1080, {0, 0}},
        {{1, 1}, {1280, 720}, 1920, 1080, {2, 2}},
        {{640, 360}, {1280, 720}, 1920, 1080, {960, 540}},
        {{1279, 719}, {1280, 720}, 1920, 1080, {1919, 1079}},
        {{5000, -3}, {1280, 720}, 1920, 1080, {1919, 0}},
        {{100, 200}, {1280, 720}, 1280, 720, {100, 200}},
        {{1279, 718}, {1280, 719}, 1366, 768, {1365, 767}},
    };
    for (const auto& c : cases) {
        Point p = toDesktop(c.picture, c.size, c.dw, c.dh);
        EXPECT_EQ(p.x, c.want.x) << c.picture.x << "," << c.picture.y;
        EXPECT_EQ(p.y, c.want.y) << c.picture.x << "," << c.picture.y;
    }
    // A desktop point seen in the picture and mapped back lands within one
    // picture pixel's width of where it was.
    const int dw = 1366, dh = 768;
    ScaledSize s = scaledSize(dw, dh, 1280, 720);
    // For example, d = 3 is seen at 3 * 1280 / 1366 = 2 and maps back to 2, which is off by the
    // one pixel allowed.
    for (int d = 0; d < dw; d += 3) {
        Point seen{static_cast<int>(static_cast<std::int64_t>(d) * s.width / dw), 0};
        Point back = toDesktop(seen, s, dw, dh);
        EXPECT_LE(std::abs(back.x - d), 1) << d;
    }
}

} // namespace
} // namespace tarnel::ai

/*
 * Pins the base64 and hex codecs by known vectors, round trips and malformed input, for which
 * decoding must yield an empty result instead of partial bytes.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>

namespace tarnel {
namespace {

TEST(Encoding, Base64MatchesTheStandardVectors)
{
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : cases) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64Encode(std::string_view(plain)), encoded);
        EXPECT_EQ(base64Decode(encoded), std::string(plain));
    }
}

TEST(Encoding, Base64RoundTripsEveryByteAtLargeSizes)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Modulo 3 the small sizes are 1, 2 and 0, which need two, one and no padding signs; the large
    // ones are 2, 1 and 0.
    for (std::size_t size : {1u, 2u, 3u, 32768u, (3u << 20) + 1u, (7u << 20) + 2u}) {
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(rng());
        auto back = base64Decode(base64Encode(bytes));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bytes) << size;
    }
}

TEST(Encoding, MalformedTextDecodesToNothing)
{
    for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(base64Decode(bad)) << bad;
    for (const char* bad : {"abc", "zz", "0x"}) EXPECT_FALSE(hexDecode(bad)) << bad;
}

TEST(Encoding, HexIsLowerCaseAndRoundTrips)
{
    // The braces fix the length at five; read as a C string, the bytes would end at the leading
    // zero.
    std::string bytes = {'\x00', '\x7f', '\x80', '\xff', 'A'};
    EXPECT_EQ(hexEncode(bytes), "007f80ff41");
    EXPECT_EQ(hexDecode("007f80ff41"), bytes);
    EXPECT_EQ(hexDecode("007F80FF41"), bytes);
}

} // namespace
} // namespace tarnel

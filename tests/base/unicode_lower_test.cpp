#include "base/unicode_lower.h"

#include <gtest/gtest.h>

namespace tarnel {
namespace {

TEST(UnicodeLowerTest, LowersEachCodePointAndKeepsInvalidBytes)
{
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"", ""},
        {"README.Txt", "readme.txt"},
        {"\xC3\x84pfel", "\xC3\xA4pfel"},                 // Äpfel
        {"\xCE\xA3\xCE\x99\xCE\x93\xCE\x9C\xCE\x91", "\xCF\x83\xCE\xB9\xCE\xB3\xCE\xBC\xCE\xB1"}, // ΣΙΓΜΑ
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\xBF\xD1\x80\xD0\xB8"}, // При
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                  // fullwidth A
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},          // Deseret capital long I (4 bytes)
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"}, // no case
        {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                 // invalid and truncated bytes kept
        {"\xC0\xC1Z", "\xC0\xC1z"},                        // overlong lead bytes kept
        {"\xED\xA0\x80Q", "\xED\xA0\x80q"},                // an encoded surrogate kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toLowerUTF8(c.in), c.want);
    }
}

} // namespace
} // namespace tarnel

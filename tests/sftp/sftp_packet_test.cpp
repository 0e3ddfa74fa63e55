// The SFTP messages the transfers build and read: what a request looks like
// on the wire, and answers that are short or lie about their length.

#include "sftp/sftp_packet.h"

#include <gtest/gtest.h>

namespace tarnel::sftp::packet {
namespace {

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

TEST(SFTPPacketTest, ARequestCarriesItsLengthTypeIdAndFields)
{
    Attributes a;
    a.permissions = 0644;
    a.modTime = 1'000'000'000;
    std::string p = Builder(Setstat, 7).string("/a").attributes(a).finish();
    EXPECT_EQ(p, bytes({0, 0, 0, 27, Setstat, 0, 0, 0, 7, 0, 0, 0, 2, '/', 'a', 0, 0, 0, 0x0c, 0, 0, 0x01, 0xa4,
                     0x3b, 0x9a, 0xca, 0x00, 0x3b, 0x9a, 0xca, 0x00}));
    // The greeting has a version where others have an id.
    EXPECT_EQ(Builder(Init, 0).u32(3).finish(), bytes({0, 0, 0, 5, Init, 0, 0, 0, 3}));

    // What the builder writes, the reader reads back.
    Reader r(std::string_view(p).substr(9));
    EXPECT_EQ(*r.string(), "/a");
    Attributes back = *r.attributes();
    EXPECT_EQ(back.permissions, 0644u);
    EXPECT_EQ(back.modTime, 1'000'000'000u);
    EXPECT_FALSE(back.size);
    EXPECT_TRUE(r.empty());
}

TEST(SFTPPacketTest, ShortOrLyingAnswersFailInsteadOfReadingPastTheEnd)
{
    struct Case {
        const char* what;
        std::string body;
    };
    const Case names[] = {
        {"a count with no entries behind it", bytes({0, 0, 0, 1})},
        {"a count larger than the packet could hold", bytes({0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
        {"a name longer than what is left", bytes({0, 0, 0, 1, 0, 0, 0, 20, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0})},
        {"attributes cut inside the size", bytes({0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0})},
        {"extended attributes that are not there", bytes({0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 5})},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.what);
        std::size_t counted = 0;
        auto read = readNames(c.body, counted);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(), "the server sent a truncated SFTP answer");
    }
    EXPECT_FALSE(readStatus(bytes({0, 0})).ok());
    EXPECT_FALSE(Reader(bytes({0, 0, 0, 4, 'a'})).string().ok());
}

TEST(SFTPPacketTest, AStatusNamesItsCodeAfterTheServersWords)
{
    auto st = readStatus(bytes({0, 0, 0, 2, 0, 0, 0, 7, 'N', 'o', ' ', 's', 'u', 'c', 'h', 0, 0, 0, 0}));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(statusText(*st), "No such (SSH_FX_NO_SUCH_FILE)");
    // Version 3 servers may leave the message out; an unknown code shows its number.
    st = readStatus(bytes({0, 0, 0, 42}));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(statusText(*st), "request failed (status 42)");
}

} // namespace
} // namespace tarnel::sftp::packet

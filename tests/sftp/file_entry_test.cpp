/*
 * Checks the pure helpers behind a remote file listing: permission and time text, path joining,
 * JSON conversion, name display and sorting. No server is involved; entries are built by hand. The
 * central rule is that a name has two forms: readable text, which can lose bytes, and a raw Base64
 * form, which remotePath turns back into the exact bytes. The tests send entries through JSON and
 * back to show that the raw form survives.
 */
#include "sftp/file_entry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tarnel::sftp {
namespace {

TEST(FileEntryTest, PermissionsShowNineBitsAfterADash)
{
    struct Case {
        std::uint32_t mode;
        const char* want;
    };
    // Octal modes as a server sends them; only the low nine bits count. 0104711 loses its file
    // type and the 04000 bit, leaving 711, which is rwx--x--x.
    const Case cases[] = {
        {0040755, "-rwxr-xr-x"}, // a directory still starts with a dash
        {0100644, "-rw-r--r--"},
        {0120777, "-rwxrwxrwx"}, // a link
        {0104711, "-rwx--x--x"}, // set-uid is not shown
        {0, "----------"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(permissionsText(c.mode), c.want);
    }
}

TEST(FileEntryTest, PathsAndNames)
{
    EXPECT_EQ(joinPath("/", "etc"), "/etc");
    EXPECT_EQ(joinPath("/home/x", "notes.txt"), "/home/x/notes.txt");
    EXPECT_EQ(joinPath("/home/x/", "notes.txt"), "/home/x/notes.txt");
    EXPECT_EQ(joinPath("", "notes.txt"), "/notes.txt");
    EXPECT_EQ(joinPath("docs", "a"), "docs/a");
    EXPECT_EQ(baseName("/home/x/notes.txt"), "notes.txt");
    EXPECT_EQ(baseName("/home/x/"), "x");
    EXPECT_EQ(baseName("notes.txt"), "notes.txt");
    EXPECT_EQ(baseName("/"), "/");
}

TEST(FileEntryTest, JsonCarriesTheFieldsWithUtcSecondsTime)
{
    FileEntry e{"notes.txt", "/home/x/notes.txt", 5242880, false, permissionsText(0644), modTimeText(1709647629)};
    EXPECT_EQ(nlohmann::json(e).dump(),
        R"({"isDir":false,"modTime":"2024-03-05T14:07:09Z","name":"notes.txt","path":"/home/x/notes.txt",)"
        R"("permissions":"-rw-r--r--","rawName":"bm90ZXMudHh0","rawPath":"\u0000L2hvbWUveC9ub3Rlcy50eHQ=","size":5242880})");
}

// Names as a server may send them: the JSON shows them as text and carries
// bytes that name the same file again.
TEST(FileEntryTest, NamesThatAreNotUtf8ShowAsTextAndRoundTripExactly)
{
    struct Case {
        const char* what;
        std::string bytes, shown;
    };
    // Each byte that is not part of a valid sequence becomes its own U+FFFD (EF BF BD), so the two
    // bytes left of a cut sequence show as two marks.
    const Case cases[] = {
        {"ascii", "notes.txt", "notes.txt"},
        {"utf-8", "\xC3\xA4ra \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA4ra \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"latin-1", "caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
        {"cut sequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"stray continuation", "x\x80y\xFF", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
        {"control characters", std::string("a\x01\x7f", 3), std::string("a\x01\x7f", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(displayText(c.bytes), c.shown);
        std::string path = "/srv/" + c.bytes;
        FileEntry e{c.bytes, path, 0, false, "", ""};
        // Through the text the page receives and sends back.
        auto j = nlohmann::json::parse(nlohmann::json(e).dump());
        EXPECT_EQ(j["name"], c.shown);
        EXPECT_EQ(j["path"], "/srv/" + c.shown);
        EXPECT_EQ(remotePath(j["rawPath"].get<std::string>()).value(), path);
        // A path as plain text is taken as it is.
        EXPECT_EQ(remotePath(path).value(), path);
    }

    struct Refused {
        const char* what;
        std::string argument, want;
    };
    // The lengths are given explicitly because building a string from a plain literal would stop
    // at the first NUL.
    const Refused refused[] = {
        {"not Base64", std::string("\0*not*", 7), "malformed raw path: not Base64 after the NUL"},
        {"NUL in the bytes", rawPathForm(std::string("/a\0b", 4)), "a path cannot hold a NUL character"},
        {"NUL in the text", std::string("/a\0b", 4), "a path cannot hold a NUL character"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        auto got = remotePath(r.argument);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), r.want);
    }
}

TEST(FileEntryTest, ListingPutsDirectoriesFirstThenLowerCasedNames)
{
    auto entry = [](const char* name, bool dir) { return FileEntry{name, std::string("/") + name, 0, dir, "", ""}; };
    std::vector<FileEntry> entries = {entry("b.txt", false), entry("Zeta", true), entry("A.txt", false),
        entry("alpha", true), entry("\xC3\x84rger", false) /* Ärger */, entry("\xC3\xA4ra", false) /* ära */,
        entry("_x", false)};
    // Lower-casing decides the order: "_" (0x5F) sorts after "A" (0x41) but before "a" (0x61), so
    // "_x" precedes "A.txt". It covers non-ASCII letters too, or "Ärger" would come before "ära"
    // by its bytes.
    sortListing(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "_x", "A.txt", "b.txt", "\xC3\xA4ra", "\xC3\x84rger"}));
}

} // namespace
} // namespace tarnel::sftp

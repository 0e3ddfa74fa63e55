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

TEST(FileEntryTest, JsonCarriesTheSixFieldsWithUtcSecondsTime)
{
    FileEntry e{"notes.txt", "/home/x/notes.txt", 5242880, false, permissionsText(0644), modTimeText(1709647629)};
    EXPECT_EQ(nlohmann::json(e).dump(),
        R"({"isDir":false,"modTime":"2024-03-05T14:07:09Z","name":"notes.txt","path":"/home/x/notes.txt","permissions":"-rw-r--r--","size":5242880})");
}

TEST(FileEntryTest, ListingPutsDirectoriesFirstThenLowerCasedNames)
{
    auto entry = [](const char* name, bool dir) { return FileEntry{name, std::string("/") + name, 0, dir, "", ""}; };
    std::vector<FileEntry> entries = {entry("b.txt", false), entry("Zeta", true), entry("A.txt", false),
        entry("alpha", true), entry("\xC3\x84rger", false) /* Ärger */, entry("\xC3\xA4ra", false) /* ära */,
        entry("_x", false)};
    sortListing(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "_x", "A.txt", "b.txt", "\xC3\xA4ra", "\xC3\x84rger"}));
}

} // namespace
} // namespace tarnel::sftp

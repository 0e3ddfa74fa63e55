#include "importer/mobaconf_importer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace tarnel::importer {
namespace {

using plugin::ImportResult;

// Every session line is "<key>=<value>" inside a bookmark section; the value
// decodes as "<ignored>#<code>#<f0>%<host>%<port>%<user>%...".
std::string session(const std::string& key, const std::string& value) { return "[Bookmarks]\n" + key + "=" + value + "\n"; }

TEST(RgbToHex, ConvertsThreeDecimalsAndLeavesAnythingElse)
{
    const std::pair<const char*, const char*> cases[] = {
        {"255,128,0", "#ff8000"}, {"0,0,0", "#000000"},     {" 1 , 2 ,\t3 ", "#010203"}, {"300,0,0", "#12c0000"},
        {"-1,0,0", "#-10000"},    {"+15,0,0", "#0f0000"},   {"red", "red"},              {"1,2", "1,2"},
        {"1,2,3,4", "1,2,3,4"},   {"1,2,", "1,2,"},         {"1,,3", "1,,3"},            {"1.5,2,3", "1.5,2,3"},
        {"", ""},                 {"99999999999999999999,0,0", "99999999999999999999,0,0"},
        {"-9223372036854775808,0,0", "#-80000000000000000000"},
    };
    for (auto [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(rgbToHex(in), want);
    }
}

TEST(MobaConfParse, DecodesSessionValues)
{
    struct Case {
        const char* key;
        const char* value;
        bool kept;
        const char* name;
        const char* protocol;
        const char* host;
        int port;
        const char* user;
    } cases[] = {
        {"Web01", "#109#0%10.0.0.5%2222%admin%%-1", true, "Web01", "ssh", "10.0.0.5", 2222, "admin"},
        {"*Prod DB", "#109#0%db%22%root", true, "Prod DB", "ssh", "db", 22, "root"},
        {"**Two", "#109#0%h", true, "*Two", "ssh", "h", 22, ""},
        {"Desk", "#91#4%desk.local", true, "Desk", "rdp", "desk.local", 3389, ""},
        {"Desk2", "junk before#91#4%desk%%", true, "Desk2", "rdp", "desk", 3389, ""},
        {"Zero", "#109#0%h%0%u", true, "Zero", "ssh", "h", 22, "u"},
        {"NaN", "#109#0%h%ssh%u", true, "NaN", "ssh", "h", 22, "u"},
        {"Neg", "#91#0%h%-5", true, "Neg", "rdp", "h", 3389, ""},
        {"Big", "#109#0%h%70000", true, "Big", "ssh", "h", 22, ""},
        {"Max", "#109#0%h%65535%", true, "Max", "ssh", "h", 65535, ""},
        {"Telnet", "#98#0%h%23", false},
        {"Padded code", "# 109#0%h", false},
        {"No host", "#109#0%%22%u", false},
        {"One field", "#109#host", false},
        {"One hash", "109#0%h", false},
        {"No hash", "0%h%22", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto r = parseMobaConf(session(c.key, c.value));
        ASSERT_EQ(r.Connections.size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        const auto& got = r.Connections[0];
        EXPECT_EQ(got.Name, c.name);
        EXPECT_EQ(got.Protocol, c.protocol);
        EXPECT_EQ(got.Hostname, c.host);
        EXPECT_EQ(got.Port, c.port);
        EXPECT_EQ(got.Username, c.user);
        EXPECT_EQ(got.Notes, "");
    }
}

TEST(MobaConfParse, CRLFReadsTheSameAsLF)
{
    const std::string lf = "[Bookmarks]\nSubRep=Servers\nImgNum=42\nweb=#109#0%web%22%me\n\n"
                           "[SSH_Hostkeys]\nssh-ed25519@22:web=SHA256:abc\n"
                           "[Colors]\nForegroundColour=1,2,3\nBackgroundColour=4,5,6\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto a = nlohmann::json(parseMobaConf(lf));
    EXPECT_EQ(a, nlohmann::json(parseMobaConf(crlf)));
    EXPECT_EQ(a["connections"].size(), 1u);
    EXPECT_EQ(a["hostKeys"].size(), 1u);
    EXPECT_TRUE(a.contains("theme"));
    // Several carriage returns go too; only the line end is touched.
    EXPECT_EQ(parseMobaConf("[Bookmarks]\r\r\nweb=#109#0%web\r\r\r\n").Connections.at(0).Hostname, "web");
}

TEST(MobaConfParse, BookmarkSectionsGiveGroupsAndTheLastSubRepTakesTheSessions)
{
    auto r = parseMobaConf("[Bookmarks]\n"
                           "a=#109#0%a\n"
                           "SubRep=Old\n"
                           "SubRep=Team\\Servers\n"
                           "ImgNum=41\n"
                           "[Bookmarks_1]\n"
                           "b=#109#0%b\n"
                           "SubRep=Old\n"
                           "[Bookmarks]\n" // the same section again
                           "c=#91#0%c\n"
                           "[Bookmarks_2]\n"
                           "loose=#109#0%l\n"
                           "[NotBookmarks]\n"
                           "x=#109#0%x\n");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& c : r.Connections) got.emplace_back(c.Name, c.GroupName);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "Team\\Servers"}, {"c", "Team\\Servers"}, {"b", "Old"}, {"loose", ""}}));
    ASSERT_EQ(r.Groups.size(), 3u);
    EXPECT_EQ(r.Groups[0].Name, "Old");
    EXPECT_EQ(r.Groups[1].Name, "Team\\Servers"); // kept whole, no path split
    EXPECT_EQ(r.Groups[2].Name, "Old");
    for (const auto& g : r.Groups) EXPECT_EQ(g.ParentName, "");
}

TEST(MobaConfParse, DecodesHostKeys)
{
    struct Case {
        const char* line;
        bool kept;
        const char* type;
        int port;
        const char* host;
        const char* fingerprint;
    } cases[] = {
        {"ssh-ed25519@22:srv=abc", true, "ssh-ed25519", 22, "srv", "abc"},
        {" rsa2@2222:10.0.0.1:x = a=b ", true, "rsa2", 2222, "10.0.0.1:x", "a=b"},
        {"ssh-ed25519@22:=abc", true, "ssh-ed25519", 22, "", "abc"},
        {"ssh-ed25519:22:srv=abc", false},
        {"ssh-ed25519@x:srv=abc", false},
        {"ssh-ed25519@22srv=abc", false},
        {"ssh-ed25519@:srv=abc", false},
        {"ssh-ed25519@22:srv=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = parseMobaConf(std::string("[SSH_Hostkeys]\n") + c.line + "\n");
        ASSERT_EQ(r.HostKeys.size(), c.kept ? 1u : 0u);
        if (!c.kept) continue;
        EXPECT_EQ(r.HostKeys[0].KeyType, c.type);
        EXPECT_EQ(r.HostKeys[0].Port, c.port);
        EXPECT_EQ(r.HostKeys[0].Hostname, c.host);
        EXPECT_EQ(r.HostKeys[0].Fingerprint, c.fingerprint);
    }
    // Only the section of exactly that name.
    EXPECT_TRUE(parseMobaConf("[ssh_hostkeys]\nssh-ed25519@22:srv=abc\n").HostKeys.empty());
}

TEST(MobaConfParse, ColoursMakeAThemeOnlyWithForegroundAndBackground)
{
    auto r = parseMobaConf("[Colors]\n"
                           "ForegroundColour=236,236,236\n"
                           "BackgroundColour=1,2,3\n"
                           "BackgroundColour=36,36,36\n" // a later duplicate wins
                           "Black=0,0,0\n"
                           "BoldWhite=red\n"
                           "Orange=255,128,0\n");
    ASSERT_TRUE(r.Theme);
    EXPECT_EQ(r.Theme->Name, "MobaXTerm Import");
    EXPECT_EQ(r.Theme->Foreground, "#ececec");
    EXPECT_EQ(r.Theme->Background, "#242424");
    EXPECT_EQ(r.Theme->Cursor, "");
    EXPECT_EQ(r.Theme->Colors[0], "#000000");
    EXPECT_EQ(r.Theme->Colors[1], "");
    EXPECT_EQ(r.Theme->Colors[15], "red");

    for (const char* text : {"[Colors]\nForegroundColour=1,2,3\n", "[Colors]\nBackgroundColour=1,2,3\n",
                             "[Colors]\nForegroundColour=1,2,3\nBackgroundColour=\n", "[Colours]\nForegroundColour=1,2,3\nBackgroundColour=1,2,3\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseMobaConf(text).Theme);
    }
}

TEST(MobaConfParse, SkipsBrokenLinesAndKeepsTheRest)
{
    auto r = parseMobaConf("before=#109#0%early\n"      // before any header
                           "[]\n"
                           "after-empty=#109#0%nope\n" // under an empty header
                           "[Bookmarks\n"              // not a header; dropped with the empty section
                           "[Bookmarks]\n"
                           "no equals sign\n"
                           "=#109#0%nokey\n"
                           "   \n"
                           "emptyvalue=\n"
                           "bad=#109\n"
                           "[\n"
                           "]\n"
                           "ok = #109#0%host%22 \n"
                           "[Bookmarks] trailing\n"
                           "also=#109#0%also\n");
    ASSERT_EQ(r.Connections.size(), 2u);
    EXPECT_EQ(r.Connections[0].Name, "ok");
    EXPECT_EQ(r.Connections[0].Hostname, "host");
    EXPECT_EQ(r.Connections[1].Name, "also"); // "[Bookmarks] trailing" is a line, not a header
    EXPECT_TRUE(r.Groups.empty());

    ImportResult empty = parseMobaConf("");
    EXPECT_TRUE(empty.Groups.empty() && empty.Connections.empty() && empty.HostKeys.empty() && !empty.Theme);
}

TEST(MobaConfParse, SurvivesBinaryJunkHugeLinesAndLargeFiles)
{
    std::mt19937 rng(7);
    std::string junk(4 << 20, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    // Sprinkle in the characters the parser looks at.
    const char special[] = {'\n', '\r', '[', ']', '=', '#', '%', '@', ':', ','};
    for (std::size_t i = 0; i < junk.size(); i += 7) junk[i] = special[rng() % sizeof special];
    (void)parseMobaConf(junk);

    std::string huge = "[Bookmarks]\nbig=#109#0%" + std::string(64 << 20, 'h') + "%22\n";
    auto r = parseMobaConf(huge);
    ASSERT_EQ(r.Connections.size(), 1u);
    EXPECT_EQ(r.Connections[0].Hostname.size(), std::size_t(64) << 20);

    // About 100 MB of alternating headers and one-character lines.
    std::string many;
    many.reserve(100 << 20);
    while (many.size() < (100u << 20)) many += "[Bookmarks]\nx\n[Colors]\ny\n[]\nz\n";
    EXPECT_TRUE(parseMobaConf(many).Connections.empty());
}

TEST(MobaConfImporter, ReportsItsNameAndExtension)
{
    MobaConfImporter imp;
    EXPECT_EQ(imp.Name(), "MobaXTerm");
    EXPECT_EQ(imp.FileExtensions(), std::vector<std::string>{".mobaconf"});
    auto r = imp.Parse(session("s", "#109#0%h"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Connections.size(), 1u);
}

} // namespace
} // namespace tarnel::importer

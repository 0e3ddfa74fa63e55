/*
 * Feeds hand-written .mobaconf text to parseMobaConf and compares the connections, groups, host
 * keys, theme and skip report that come back. The session and host key tests walk tables: a row
 * without a reason must come back as one entry with the expected fields, a row with one must leave
 * the list empty and put exactly one entry in the report. Fingerprints are compared with the
 * output of ssh-keygen, so that test needs the program and a writable temporary folder. The tests
 * share only constants and small helpers, so they can run in any order. The later ones turn to
 * broken lines, very large input and the MobaConfImporter class around the parser.
 */
#include "importer/mobaconf_importer.h"

#include "base/encoding.h"
#include "support/putty_cache.h"
#include "support/sshd_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

namespace tarnel::importer {
namespace {

using plugin::ImportResult;

// Every session line is "<key>=<value>" inside a bookmark section; the value
// decodes as "<ignored>#<code>#<f0>%<host>%<port>%<user>%...".
std::string session(const std::string& key, const std::string& value) { return "[Bookmarks]\n" + key + "=" + value + "\n"; }

// The fallback is part of the contract: a value that is not exactly three whole decimal numbers
// comes back unchanged. The theme test relies on it when "red" goes through as a colour.
TEST(RgbToHex, ConvertsThreeDecimalsAndLeavesAnythingElse)
{
    // Each number is written as at least two hex digits and is not clamped to 255, so 300 gives
    // "12c" and the result is "#12c0000". A negative number keeps its sign inside the width: -1
    // gives "-1", hence "#-10000". Blanks and tabs around a number are dropped. The last two rows
    // mark the limits: the smallest 64-bit value still converts, while a number too large for 64
    // bits makes the whole text come back as it was.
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

// Code 109 is ssh with default port 22, and 91 is rdp with default port 3389. A missing, zero or
// non-numeric port takes the default, but a number outside 1 to 65535 rejects the line, even one
// too long for an integer type. In "#109#host" the only field is the ignored f0, so there is no
// host name.
TEST(MobaConfParse, DecodesSessionValues)
{
    // A kept line has no reason; a skipped one is reported with it.
    struct Case {
        // One leading '*' is taken off the name and no more, so "**Two" becomes "*Two".
        const char* key;
        // Text before the first '#' is ignored, but two '#' are required. The code is compared
        // untrimmed, so "# 109#0%h" is unknown, and its reason has two spaces: one from the
        // message, one from the value.
        const char* value;
        const char* reason;
        // The defaults from here on let a skipped row stop after its reason; these fields are
        // compared only for kept rows.
        const char* name = "";
        const char* protocol = "";
        const char* host = "";
        int port = 0;
        const char* user = "";
    } cases[] = {
        {"Web01", "#109#0%10.0.0.5%2222%admin%%-1", nullptr, "Web01", "ssh", "10.0.0.5", 2222, "admin"},
        {"*Prod DB", "#109#0%db%22%root", nullptr, "Prod DB", "ssh", "db", 22, "root"},
        {"**Two", "#109#0%h", nullptr, "*Two", "ssh", "h", 22, ""},
        {"Desk", "#91#4%desk.local", nullptr, "Desk", "rdp", "desk.local", 3389, ""},
        {"Desk2", "junk before#91#4%desk%%", nullptr, "Desk2", "rdp", "desk", 3389, ""},
        {"Zero", "#109#0%h%0%u", nullptr, "Zero", "ssh", "h", 22, "u"},
        {"NaN", "#109#0%h%ssh%u", nullptr, "NaN", "ssh", "h", 22, "u"},
        {"Max", "#109#0%h%65535%", nullptr, "Max", "ssh", "h", 65535, ""},
        {"Neg", "#91#0%h%-5", "port -5 is outside 1 to 65535"},
        {"Big", "#109#0%h%70000", "port 70000 is outside 1 to 65535"},
        {"Huge", "#109#0%h%99999999999999999999", "port 99999999999999999999 is outside 1 to 65535"},
        {"Telnet", "#98#0%h%23", "unknown protocol code 98"},
        {"Odd", "#77#0%h", "unknown protocol code 77"},
        {"Padded code", "# 109#0%h", "unknown protocol code  109"},
        {"No host", "#109#0%%22%u", "no host name"},
        {"One field", "#109#host", "no host name"},
        {"One hash", "109#0%h", "not a saved session"},
        {"No hash", "0%h%22", "not a saved session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto r = parseMobaConf(session(c.key, c.value));
        if (c.reason) {
            EXPECT_TRUE(r.Connections.empty());
            // The fatal ASSERT form matters here: with an empty report the test has to stop before
            // Skipped[0] is read.
            ASSERT_EQ(r.Report.Skipped.size(), 1u);
            EXPECT_EQ(r.Report.Skipped[0].Kind, "connection");
            // The comparison gives 0 or 1 and serves as the start offset, so the expected name is
            // the key without one leading '*'.
            EXPECT_EQ(r.Report.Skipped[0].Name, std::string(c.key).substr(c.key[0] == '*'));
            EXPECT_EQ(r.Report.Skipped[0].Reason, c.reason);
            continue;
        }
        EXPECT_TRUE(r.Report.Skipped.empty());
        ASSERT_EQ(r.Connections.size(), 1u);
        const auto& got = r.Connections[0];
        EXPECT_EQ(got.Name, c.name);
        EXPECT_EQ(got.Protocol, c.protocol);
        EXPECT_EQ(got.Hostname, c.host);
        EXPECT_EQ(got.Port, c.port);
        EXPECT_EQ(got.Username, c.user);
        EXPECT_EQ(got.Notes, "");
    }
}

// The three bytes EF BB BF stand directly before the '['. If they were kept, the first line would
// not start with a bracket, the section would never open, and the session below it would be lost.
TEST(MobaConfParse, SkipsAByteOrderMark)
{
    auto r = parseMobaConf("\xEF\xBB\xBF[Bookmarks]\r\nweb=#109#0%web\r\n");
    ASSERT_EQ(r.Connections.size(), 1u);
    EXPECT_EQ(r.Connections[0].Hostname, "web");
}

TEST(MobaConfParse, CRLFReadsTheSameAsLF)
{
    // The sample fills bookmarks, host keys and colours, so the line ends are checked in each kind
    // of section the parser reads.
    const std::string lf = "[Bookmarks]\nSubRep=Servers\nImgNum=42\nweb=#109#0%web%22%me\n\n"
                           "[SSH_Hostkeys]\nssh-ed25519@22:web=0x0,0x1\n"
                           "[Colors]\nForegroundColour=1,2,3\nBackgroundColour=4,5,6\n";
    std::string crlf;
    // Both branches have to be std::string for the conditional to have one type; each '\n' becomes
    // "\r\n" and other characters are copied.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto a = nlohmann::json(parseMobaConf(lf));
    EXPECT_EQ(a, nlohmann::json(parseMobaConf(crlf)));
    // Two empty results would also be equal, so these counts prove that the comparison above had
    // something to compare.
    EXPECT_EQ(a["connections"].size(), 1u);
    EXPECT_EQ(a["hostKeys"].size(), 1u);
    EXPECT_TRUE(a.contains("theme"));
    // Several carriage returns go too; only the line end is touched.
    EXPECT_EQ(parseMobaConf("[Bookmarks]\r\r\nweb=#109#0%web\r\r\r\n").Connections.at(0).Hostname, "web");
}

// Flattens each group to name, parent and path, so that one comparison covers the content, the
// number and the order of the groups.
std::vector<std::array<std::string, 3>> groups(const ImportResult& r)
{
    std::vector<std::array<std::string, 3>> out;
    for (const auto& g : r.Groups) out.push_back({g.Name, g.ParentName, g.Path});
    return out;
}

TEST(MobaConfParse, BookmarkSectionsGiveGroupsAndTheLastSubRepTakesTheSessions)
{
    // "a" stands before any SubRep line and still ends up in Team\Servers, because the folder is
    // settled only once the whole section is known. For the same reason the empty SubRep in
    // Bookmarks_3 overrides the "Old" before it and leaves "top" without a group.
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
                           "[Bookmarks_3]\n"
                           "SubRep=Old\n"
                           "SubRep=\n" // the top level, last
                           "top=#109#0%t\n"
                           "[NotBookmarks]\n"
                           "x=#109#0%x\n");
    // The order is by section, not by line: "c" comes before "b" although it is later in the file,
    // because the reopened [Bookmarks] continues the first one. "x" is missing since its section
    // name does not begin with Bookmarks.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& c : r.Connections) got.emplace_back(c.Name, c.GroupName);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"a", "Team\\Servers"}, {"c", "Team\\Servers"}, {"b", "Old"}, {"loose", ""}, {"top", ""}}));
    // Each folder once, every level of a path its own group, parents first.
    EXPECT_EQ(groups(r), (std::vector<std::array<std::string, 3>>{
                             {"Old", "", "Old"}, {"Team", "", "Team"}, {"Servers", "Team", "Team\\Servers"}}));
}

TEST(MobaConfParse, FolderPathsAreSplitIntoNestedGroups)
{
    auto r = parseMobaConf("[Bookmarks]\n"
                           "SubRep=Production\\Web\\Front\n"
                           "f=#109#0%f\n"
                           "[Bookmarks_1]\n"
                           "SubRep=\\Production\\\\Web\\\n" // stray backslashes make no empty levels
                           "w=#109#0%w\n"
                           "[Bookmarks_2]\n"
                           "SubRep=Staging\\Web\n"
                           "s=#109#0%s\n");
    // A group is identified by its full path, not by its name: the two groups called Web stay
    // apart because ParentName and Path hold the whole path down to them.
    EXPECT_EQ(groups(r), (std::vector<std::array<std::string, 3>>{{"Production", "", "Production"},
                                                                  {"Web", "Production", "Production\\Web"},
                                                                  {"Front", "Production\\Web", "Production\\Web\\Front"},
                                                                  {"Staging", "", "Staging"},
                                                                  {"Web", "Staging", "Staging\\Web"}}));
    // Sessions carry the cleaned path, not the text of the SubRep line, so GroupName matches the
    // Path of a group exactly.
    std::vector<std::string> placed;
    for (const auto& c : r.Connections) placed.push_back(c.GroupName);
    EXPECT_EQ(placed, (std::vector<std::string>{"Production\\Web\\Front", "Production\\Web", "Staging\\Web"}));
}

// The neutral point of Edwards25519, (0, 1): on the curve, and its y needs
// all the padding there is.
constexpr const char* kIdentity = "0x0,0x1";

TEST(MobaConfParse, DecodesHostKeyEntries)
{
    struct Case {
        std::string line;
        const char* reason; // nullptr: kept
        int port = 0;
        const char* host = "";
    } cases[] = {
        {std::string("ssh-ed25519@22:srv=") + kIdentity, nullptr, 22, "srv"},
        {std::string(" ssh-ed25519@2222:10.0.0.1:x = ") + kIdentity + " ", nullptr, 2222, "10.0.0.1:x"},
        {std::string("ssh-ed25519@22:=") + kIdentity, nullptr, 22, ""},
        {std::string("ssh-ed25519:22:srv=") + kIdentity, "not a host key entry"},
        {std::string("ssh-ed25519@22srv=") + kIdentity, "not a host key entry"},
        {std::string("ssh-ed25519@x:srv=") + kIdentity, "no valid port"},
        {std::string("ssh-ed25519@:srv=") + kIdentity, "no valid port"},
        {std::string("ssh-ed25519@0:srv=") + kIdentity, "no valid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = parseMobaConf("[SSH_Hostkeys]\n" + c.line + "\n");
        if (c.reason) {
            EXPECT_TRUE(r.HostKeys.empty());
            ASSERT_EQ(r.Report.Skipped.size(), 1u);
            EXPECT_EQ(r.Report.Skipped[0].Kind, "hostKey");
            EXPECT_EQ(r.Report.Skipped[0].Reason, c.reason);
            continue;
        }
        ASSERT_EQ(r.HostKeys.size(), 1u);
        EXPECT_EQ(r.HostKeys[0].KeyType, "ssh-ed25519");
        EXPECT_EQ(r.HostKeys[0].Port, c.port);
        EXPECT_EQ(r.HostKeys[0].Hostname, c.host);
    }
    // Only the section of exactly that name, and an entry without a value is no entry.
    EXPECT_TRUE(parseMobaConf(std::string("[ssh_hostkeys]\nssh-ed25519@22:srv=") + kIdentity + "\n").HostKeys.empty());
    // With nothing after the '=' the line is passed over silently, neither kept nor reported,
    // whereas a malformed value would be reported.
    auto empty = parseMobaConf("[SSH_Hostkeys]\nssh-ed25519@22:srv=\n");
    EXPECT_TRUE(empty.HostKeys.empty() && empty.Report.Skipped.empty());
}

// ssh-keygen makes the keys and reads their fingerprints; the PuTTY form is
// worked out from the public key line by the test's own code.
TEST(MobaConfParse, HostKeysInPuttysFormGetTheFingerprintsSshKeygenGives)
{
    // The folder holds the generated key pairs and the fingerprint files, each named after its key
    // type so that the rounds do not overwrite each other.
    testing::TempDir dir;
    struct Case {
        const char* keygen;
        // The type expected in the result is the SSH name, so RSA must come out as "ssh-rsa" even
        // though RSA entries in this format are written "rsa2", as in the next test.
        const char* type;
    } cases[] = {
        {"-t ed25519", "ssh-ed25519"},
        {"-t rsa -b 1024", "ssh-rsa"},
        {"-t ecdsa -b 256", "ecdsa-sha2-nistp256"},
        {"-t ecdsa -b 384", "ecdsa-sha2-nistp384"},
        {"-t ecdsa -b 521", "ecdsa-sha2-nistp521"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string key = dir / c.type;
        // The empty passphrase given with -N keeps ssh-keygen from asking for one, which would
        // block an unattended run.
        ASSERT_EQ(testing::run(std::string("ssh-keygen -q -N '' ") + c.keygen + " -f " + key), 0);
        // ssh-keygen -l prints the key size, the fingerprint and then the comment, separated by
        // spaces; cut takes the second field, "SHA256:...".
        ASSERT_EQ(testing::run("ssh-keygen -l -E sha256 -f " + key + ".pub | cut -d' ' -f2 > " + key + ".fp"), 0);
        std::string want = testing::readFile(key + ".fp");
        // Removes the newline that ends the command's output. If the file held only newlines, npos
        // + 1 wraps to 0 and the whole text is erased.
        want.erase(want.find_last_not_of('\n') + 1);

        const std::string line = testing::puttyCacheLine(testing::readFile(key + ".pub"), "srv", 22);
        auto r = parseMobaConf("[SSH_Hostkeys]\n" + line + "\n");
        ASSERT_EQ(r.HostKeys.size(), 1u) << line << (r.Report.Skipped.empty() ? "" : r.Report.Skipped[0].Reason);
        EXPECT_EQ(r.HostKeys[0].KeyType, c.type);
        EXPECT_EQ(r.HostKeys[0].Fingerprint, want);

        // Extra leading zeros read the same.
        std::string padded = line;
        // Puts "00" behind each "0x", so "0x1f,0x2" becomes "0x001f,0x002". The search resumes at
        // + 4, just past the inserted zeros; starting again at the same place would find the same
        // "0x" forever.
        for (auto at = padded.find("0x"); at != std::string::npos; at = padded.find("0x", at + 4)) padded.insert(at + 2, "00");
        EXPECT_EQ(parseMobaConf("[SSH_Hostkeys]\n" + padded + "\n").HostKeys.at(0).Fingerprint, want);
    }

    // (0, 1): the blob is "ssh-ed25519" and 01 followed by 31 zero bytes.
    std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20\x01", 20) + std::string(31, '\0');
    // A public key line is the type and the base64 of the blob, here 20 + 31 = 51 bytes. The
    // stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before ssh-keygen reads it.
    std::ofstream(dir / "identity.pub") << "ssh-ed25519 " << base64Encode(blob) << "\n";
    ASSERT_EQ(testing::run("ssh-keygen -l -E sha256 -f " + (dir / "identity.pub") + " | cut -d' ' -f2 > " +
                           (dir / "identity.fp")),
              0);
    std::string want = testing::readFile(dir / "identity.fp");
    want.erase(want.find_last_not_of('\n') + 1);
    // Catches two mistakes ordinary keys rarely show: y = 1 has to be padded to 32 bytes, and the
    // padding must follow the 01, since Ed25519 stores y with the lowest byte first.
    EXPECT_EQ(parseMobaConf(std::string("[SSH_Hostkeys]\nssh-ed25519@22:h=") + kIdentity + "\n").HostKeys.at(0).Fingerprint,
              want);
}

// The reasons separate two stages. Text that is not two "0x" values is refused as such, including
// a bare "0x", a sign, a blank after the comma or 5000 digits. Well-formed numbers can still fail
// as a key: an even exponent, a 16-bit modulus, or a point that is off the curve or out of range.
TEST(MobaConfParse, HostKeysThatCannotBeConvertedAreReportedNotStored)
{
    // p + 1 for Edwards25519: congruent to 1, so on the curve but out of range.
    const std::string pPlus1 = "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee";
    // The x and y of the P-256 generator serve twice: under nistp384 they must be refused, and at
    // the end of the test they must be accepted under their own curve.
    const std::string p256GX = "0x6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
    const std::string p256GY = "0x4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
    // 255 'f' digits and a final '1' make 256 hex digits, that is 1024 bits, and an odd number.
    // Rows using it therefore fail because of their exponent or the spelling, not because of the
    // modulus.
    const std::string n1024 = "0x" + std::string(255, 'f') + "1";
    struct Case {
        std::string entry;
        const char* reason;
    } cases[] = {
        {"rsa2@22:h=0x10001", "the RSA numbers are not two hexadecimal values"},
        {"rsa2@22:h=10001," + n1024, "the RSA numbers are not two hexadecimal values"},
        {"rsa2@22:h=0x," + n1024, "the RSA numbers are not two hexadecimal values"},
        {"rsa2@22:h=0x1000g," + n1024, "the RSA numbers are not two hexadecimal values"},
        {"rsa2@22:h=0x10001,0x-5", "the RSA numbers are not two hexadecimal values"},
        {"rsa2@22:h=0x10001, " + n1024, "the RSA numbers are not two hexadecimal values"},
        {"rsa2@22:h=0x10001,0x" + std::string(5000, 'f'), "the RSA numbers are not two hexadecimal values"},
        {"rsa2@22:h=0x10000," + n1024, "the RSA numbers do not make a public key"},
        {"rsa2@22:h=0x10001,0xfff1", "the RSA numbers do not make a public key"},
        {"ssh-ed25519@22:h=0x1,0x1", "the Ed25519 point is not on the curve"},
        {"ssh-ed25519@22:h=0x0," + pPlus1, "the Ed25519 point is out of range"},
        {"ssh-ed25519@22:h=SHA256:abc", "the Ed25519 point is not two hexadecimal values"},
        {"ecdsa-sha2-nistp256@22:h=0x1,0x2", "the ECDSA point is not on the curve nistp256"},
        {"ecdsa-sha2-nistp384@22:h=" + p256GX + "," + p256GY, "the ECDSA point is not on the curve nistp384"},
        {"ecdsa-sha2-nistp256@22:h=" + p256GX, "the ECDSA point is not two hexadecimal values"},
        {"dss@22:h=0x1,0x2,0x3,0x4", "unsupported key type dss"},
        {"ssh-ed448@22:h=0x1,0x2", "unsupported key type ssh-ed448"},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters because one entry holds 5000 digits and would flood a failure
        // message.
        SCOPED_TRACE(c.entry.substr(0, 80));
        auto r = parseMobaConf("[SSH_Hostkeys]\n" + c.entry + "\n");
        EXPECT_TRUE(r.HostKeys.empty());
        ASSERT_EQ(r.Report.Skipped.size(), 1u);
        EXPECT_EQ(r.Report.Skipped[0].Kind, "hostKey");
        // The report names a host key by everything before the '=', so type, port and host
        // together, without the numbers.
        EXPECT_EQ(r.Report.Skipped[0].Name, c.entry.substr(0, c.entry.find('=')));
        EXPECT_EQ(r.Report.Skipped[0].Reason, c.reason);
    }
    // The generator of P-256 is a point of that curve.
    auto g = parseMobaConf("[SSH_Hostkeys]\necdsa-sha2-nistp256@22:h=" + p256GX + "," + p256GY + "\n");
    ASSERT_EQ(g.HostKeys.size(), 1u);
    EXPECT_EQ(g.HostKeys[0].KeyType, "ecdsa-sha2-nistp256");
}

TEST(MobaConfParse, ColoursMakeAThemeOnlyWithForegroundAndBackground)
{
    // 236 is hex ec and 36 is hex 24, which gives "#ececec" and "#242424". The first
    // BackgroundColour would have given "#010203", so the result shows which duplicate was used.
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
    // A colour the file does not set stays an empty string and does not prevent the theme; only
    // foreground and background are required. Black is index 0 and BoldWhite is index 15.
    EXPECT_EQ(r.Theme->Colors[1], "");
    EXPECT_EQ(r.Theme->Colors[15], "red");

    // In turn: no background, no foreground, a background with an empty value, and a section whose
    // name is spelled differently.
    for (const char* text : {"[Colors]\nForegroundColour=1,2,3\n", "[Colors]\nBackgroundColour=1,2,3\n",
                             "[Colors]\nForegroundColour=1,2,3\nBackgroundColour=\n", "[Colours]\nForegroundColour=1,2,3\nBackgroundColour=1,2,3\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseMobaConf(text).Theme);
    }
}

TEST(MobaConfParse, SkipsBrokenLinesAndKeepsTheRest)
{
    // Only three lines here have a key, a value and an open bookmark section: "bad", "ok" and
    // "also". The blanks around the '=' and at the end of the "ok" line are trimmed, otherwise its
    // name would be "ok ".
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
    // No SubRep line occurs, so the sessions lie at the top level and no group is made for them.
    EXPECT_TRUE(r.Groups.empty());
    // Lines without a key or a value are no entries; a session line that is
    // not one is reported.
    ASSERT_EQ(r.Report.Skipped.size(), 1u);
    EXPECT_EQ(r.Report.Skipped[0].Name, "bad");
    EXPECT_EQ(r.Report.Skipped[0].Reason, "not a saved session");

    ImportResult empty = parseMobaConf("");
    EXPECT_TRUE(empty.Groups.empty() && empty.Connections.empty() && empty.HostKeys.empty() && !empty.Theme);
}

TEST(MobaConfParse, SurvivesBinaryJunkHugeLinesAndLargeFiles)
{
    // The fixed seed gives the same junk on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string junk(4 << 20, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    // Sprinkle in the characters the parser looks at.
    const char special[] = {'\n', '\r', '[', ']', '=', '#', '%', '@', ':', ','};
    // Every seventh byte becomes one of the ten characters. Purely random bytes would seldom form
    // headers or entries, and the deeper parsing steps would hardly be reached.
    for (std::size_t i = 0; i < junk.size(); i += 7) junk[i] = special[rng() % sizeof special];
    (void)parseMobaConf(junk);

    std::string huge = "[Bookmarks]\nbig=#109#0%" + std::string(64 << 20, 'h') + "%22\n";
    auto r = parseMobaConf(huge);
    ASSERT_EQ(r.Connections.size(), 1u);
    // The full 64 MiB have to come back: a long field is neither cut nor refused.
    EXPECT_EQ(r.Connections[0].Hostname.size(), std::size_t(64) << 20);

    // About 100 MB of alternating headers and one-character lines.
    std::string many;
    // One round of the text is 30 bytes with three headers, so the parser meets some ten million
    // headers that keep reopening the same sections. The one-letter lines have no '=', hence no
    // connections.
    many.reserve(100 << 20);
    while (many.size() < (100u << 20)) many += "[Bookmarks]\nx\n[Colors]\ny\n[]\nz\n";
    EXPECT_TRUE(parseMobaConf(many).Connections.empty());
}

TEST(MobaConfImporter, ReportsItsNameAndExtension)
{
    MobaConfImporter imp;
    EXPECT_EQ(imp.Name(), "MobaXTerm");
    EXPECT_EQ(imp.FileExtensions(), (std::vector<std::string>{".mobaconf", ".mxtsessions", ".ini"}));
    // Parse returns a result that can also hold a failure, so ok() is asserted before the value is
    // read through the arrow.
    auto r = imp.Parse(session("s", "#109#0%h"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Connections.size(), 1u);
}

} // namespace
} // namespace tarnel::importer

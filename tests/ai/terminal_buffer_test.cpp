/*
 * Tests the two stages that turn terminal output into readable lines: a decoder that strips escape
 * sequences and repairs UTF-8, and a bounded buffer that stores completed lines. They are tested
 * apart, so the buffer cases feed it plain strings. Both carry state from one call to the next, so
 * many cases split their input at awkward places and expect the same result as for whole input.
 */
#include "ai/terminal_buffer.h"
#include "ai/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarnel::ai {
namespace {

using Lines = std::vector<std::string>;

TEST(TerminalBuffer, LinesCompleteAtTheirLineFeed)
{
    TerminalBuffer buf;
    buf.Write("abc");
    EXPECT_EQ(buf.Len(), 0u); // the partial line is never read
    buf.Write("def\n");
    EXPECT_EQ(buf.ReadAll(), Lines{"abcdef"});

    buf.Write("\n\n");
    EXPECT_EQ(buf.ReadAll(), (Lines{"abcdef", "", ""}));

    // The raw buffer keeps what it is given; the decoder is what drops CRs.
    buf.Write("a\r\n");
    // ReadLast(1) shows the carriage return still in the stored line, so text must go through the
    // decoder first if it is to be free of them.
    EXPECT_EQ(buf.ReadLast(1), Lines{"a\r"});
}

TEST(TerminalBuffer, KeepsTheNewestMaxLines)
{
    TerminalBuffer buf;
    std::string chunk;
    for (int i = 1; i <= 250; ++i) chunk += "line " + std::to_string(i) + "\n";
    buf.Write(chunk);
    // 200 is the default limit. One Write of 250 lines must drop the oldest 50, which leaves 51 to
    // 250; the smaller buffer below checks the same rule over many writes.
    ASSERT_EQ(buf.Len(), 200u);
    Lines all = buf.ReadAll();
    EXPECT_EQ(all.front(), "line 51");
    EXPECT_EQ(all.back(), "line 250");
    EXPECT_EQ(buf.ReadLast(2), (Lines{"line 249", "line 250"}));

    TerminalBuffer small(3);
    for (int i = 0; i < 10; ++i) small.Write(std::to_string(i) + "\n");
    EXPECT_EQ(small.ReadAll(), (Lines{"7", "8", "9"}));
}

TEST(TerminalBuffer, ReadLastCountsAndClear)
{
    TerminalBuffer buf;
    for (int i = 0; i < 10; ++i) buf.Write("x" + std::to_string(i) + "\n");
    // Zero and negative counts give an empty result, and a count above the stored number gives all
    // the lines, oldest first.
    EXPECT_TRUE(buf.ReadLast(0).empty());
    EXPECT_TRUE(buf.ReadLast(-1).empty());
    EXPECT_EQ(buf.ReadLast(500).size(), 10u);
    EXPECT_EQ(buf.ReadLast(500).front(), "x0");

    buf.Write("half");
    buf.Clear();
    // Len would not count "half" in any case, so this alone cannot show that the partial line is
    // gone. The next write does: a leftover would give "half done".
    EXPECT_EQ(buf.Len(), 0u);
    buf.Write(" done\n");
    EXPECT_EQ(buf.ReadAll(), Lines{" done"}); // the partial went with the rest
}

TEST(TerminalBuffer, ReadersAndAWriterAtOnce)
{
    TerminalBuffer buf(50);
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) buf.Write("line " + std::to_string(i) + "\n");
    });
    for (int i = 0; i < 500; ++i) {
        Lines last = buf.ReadLast(10);
        ASSERT_LE(last.size(), 10u);
        // rfind with position 0 matches only at the start of the string. A line read while half
        // written or mixed with another would fail here.
        for (const auto& l : last) ASSERT_EQ(l.rfind("line ", 0), 0u) << l;
    }
    writer.join();
    // Only after the join is the last line certain; during the loop the reader may see any stage
    // of the writing.
    EXPECT_EQ(buf.ReadLast(1), Lines{"line 1999"});
}

// Feeds the chunks in order and returns all the text the decoder gave.
std::string decode(const std::vector<std::string>& chunks)
{
    TerminalTextDecoder dec;
    std::string out;
    for (const auto& c : chunks) out += dec.feed(c);
    return out;
}

struct DecoderCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
};

TEST(TerminalTextDecoder, CleansOutputAcrossChunkBoundaries)
{
    // Some literals are split, as in "\xFF" "b", because a hex escape would otherwise take the
    // following b as another digit. Invalid UTF-8 becomes U+FFFD: one for the cut-off pair E2 82,
    // but three for ED A0 80, where no byte can continue a valid sequence.
    const std::vector<DecoderCase> cases = {
        {"plain lines", {"hello\nworld\n"}, "hello\nworld\n"},
        {"open line is held back", {"prompt$ "}, ""},
        {"e acute split", {"caf\xC3", "\xA9\n"}, "caf\xC3\xA9\n"},
        {"emoji split three ways", {"\xF0\x9F", "\x98", "\x80!\n"}, "\xF0\x9F\x98\x80!\n"},
        {"invalid byte", {"a\xFF" "b\n"}, "a\xEF\xBF\xBD" "b\n"},
        {"truncated sequence then ASCII", {"\xE2\x82", "x\n"}, "\xEF\xBF\xBDx\n"},
        {"surrogate encoding is invalid", {"\xED\xA0\x80\n"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
        {"colours", {"\x1B[01;34mdir\x1B[0m  \x1B[01;32mrun.sh\x1B[0m\n"}, "dir  run.sh\n"},
        {"ls --color, split inside the CSI", {"\x1B[0m\x1B[01;3", "4mdocs\x1B", "[0m\n"}, "docs\n"},
        {"private modes", {"\x1B[?2004h$ ls\r\n\x1B[?2004l\r"}, "$ ls\n"},
        {"bracketed paste markers", {"\x1B[200~echo hi\x1B[201~\n"}, "echo hi\n"},
        {"OSC title ended by BEL", {"\x1B]0;user@host: ~\x07$ x\n"}, "$ x\n"},
        {"OSC split, ended by ESC backslash", {"a\x1B]7;file://h", "/tmp\x1B", "\\b\n"}, "ab\n"},
        {"DCS", {"\x1BP1$r0m\x1B\\ok\n"}, "ok\n"},
        {"APC", {"\x1B_Gi=1;AAAA\x1B\\ok\n"}, "ok\n"},
        {"two-byte escapes", {"\x1B(B\x1B=\x1B>\x1B" "7x\x1B" "8\x1BMy\n"}, "xy\n"},
        {"8-bit CSI and OSC as UTF-8", {"\xC2\x9B" "31mred\xC2\x9D" "0;t\x07!\n"}, "red!\n"},
        {"CR LF", {"one\r\ntwo\r\n"}, "one\ntwo\n"},
        {"CR LF split", {"one\r", "\ntwo\r", "\n"}, "one\ntwo\n"},
        {"lone CR of a progress bar", {"10%\r50%\r100%\n"}, "10%50%100%\n"},
        {"backspace", {"lx\b \bs\n"}, "ls\n"},
        {"backspace over an earlier chunk", {"ab\xC3\xA9", "\b\bc\n"}, "ac\n"},
        {"backspace at line start", {"a\n\bb\n"}, "a\nb\n"},
        {"other controls dropped, tab kept", {"a\x07\tb\x01\x7F\n"}, "a\tb\n"},
        {"CSI with a line feed inside", {"\x1B[1\n;2mx\n"}, "\nx\n"},
    };
    // Text is held until its line feed, which is why a backspace can still erase characters from
    // an earlier chunk. It removes a whole character, so two of them take the two-byte e acute and
    // then b from "ab\xC3\xA9", leaving "a". It does not reach back past a line feed.
    for (const auto& c : cases) EXPECT_EQ(decode(c.chunks), c.want) << c.name;
}

TEST(TerminalTextDecoder, EveryChunkingGivesTheSameText)
{
    const std::string raw = "\x1B]0;t\x07\x1B[1;32mgr\xC3\xBCn\x1B[0m \xF0\x9F\x98\x80\r\n\x1B[?25lok\x1B[?25h\r\n";
    const std::string want = "gr\xC3\xBCn \xF0\x9F\x98\x80\nok\n";
    // The cut runs from 0 to raw.size() inclusive, so an empty first or last chunk is covered as
    // well as a cut inside each escape and multi-byte character.
    for (std::size_t cut = 0; cut <= raw.size(); ++cut)
        EXPECT_EQ(decode({raw.substr(0, cut), raw.substr(cut)}), want) << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char c : raw) bytes.emplace_back(1, c);
    EXPECT_EQ(decode(bytes), want);
}

TEST(TerminalTextDecoder, AnUnterminatedOscIsAbandoned)
{
    TerminalTextDecoder dec;
    // Neither BEL nor ESC backslash ever ends this OSC. Without a limit the decoder would swallow
    // all later output as part of the title.
    std::string out = dec.feed("\x1B]0;" + std::string(5000, 't'));
    out += dec.feed("\nvisible\n");
    // The OSC's own text past the limit comes through, and later output too.
    EXPECT_NE(out.find("visible\n"), std::string::npos);
}

TEST(TerminalTextDecoder, AVeryLongLineIsHandedOnInPieces)
{
    TerminalTextDecoder dec;
    std::string out = dec.feed(std::string(100000, 'x'));
    // Some text must come out before any line feed, unlike the short prompt in the table above, so
    // an endless line is not held back whole. The final comparison shows that no character is lost
    // and no line break is added between the pieces.
    EXPECT_GT(out.size(), 0u);
    out += dec.feed("\n");
    EXPECT_EQ(out, std::string(100000, 'x') + "\n");
}

} // namespace
} // namespace tarnel::ai

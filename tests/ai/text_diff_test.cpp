/*
 * Tests a line-based unified diff in three ways. A table fixes the exact text for small inputs,
 * including hunk headers and missing final newlines. Generated edits are then diffed, and a small
 * patch routine applies the result to the old text, which must give the new text. The last tests
 * use inputs large enough to reach the limit on printed changes and check only parts of the
 * output.
 */
#include "ai/text_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::ai {
namespace {

struct Case {
    const char* name;
    std::string before, after;
    std::string want;
};

TEST(UnifiedDiff, ExactOutput)
{
    const std::vector<Case> cases = {
        {"identical", "a\nb\n", "a\nb\n", ""},
        {"both empty", "", "", ""},
        {"one line changed in the middle", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nfive\n6\n7\n8\n9\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+five\n 6\n 7\n 8\n"},
        {"new file", "", "x\ny\n", "--- a/f.txt\n+++ b/f.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"},
        {"emptied file", "x\n", "", "--- a/f.txt\n+++ b/f.txt\n@@ -1 +0,0 @@\n-x\n"},
        {"insert at the top", "a\nb\nc\nd\ne\n", "new\na\nb\nc\nd\ne\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,4 @@\n+new\n a\n b\n c\n"},
        {"append at the end", "a\nb\nc\nd\ne\n", "a\nb\nc\nd\ne\nf\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -3,3 +3,4 @@\n c\n d\n e\n+f\n"},
        {"newline added at end", "a\nb", "a\nb\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
        {"newline removed at end", "a\nb\n", "a\nc",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n"},
        {"unchanged last line without newline", "a\nb\nz", "A\nb\nz",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n-a\n+A\n b\n z\n\\ No newline at end of file\n"},
        {"two hunks far apart",
         "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n",
         "one\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\nfifteen\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n@@ -12,4 +12,4 @@\n 12\n 13\n 14\n-15\n+fifteen\n"},
        {"changes six apart join one hunk", "1\n2\n3\n4\n5\n6\n7\n8\n", "x\n2\n3\n4\n5\n6\n7\ny\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,8 +1,8 @@\n-1\n+x\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+y\n"},
        {"minimal edit, not a rewrite", "a\nb\nc\na\nb\nb\na\n", "c\nb\na\nb\na\nc\n",
         "--- a/f.txt\n+++ b/f.txt\n@@ -1,7 +1,6 @@\n-a\n-b\n c\n+b\n a\n b\n-b\n a\n+c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(UnifiedDiff(c.before, c.after, "f.txt"), c.want) << c.name;

    EXPECT_EQ(UnifiedDiff("a\nb\nc\n", "a\nB\nc\n", "etc/x.conf", 0),
              "--- a/etc/x.conf\n+++ b/etc/x.conf\n@@ -2 +2 @@\n-b\n+B\n");
}

// Applies a unified diff to before, to check that what it says is true.
std::string applyDiff(const std::string& before, const std::string& diff)
{
    std::vector<std::string> lines;
    for (std::size_t s = 0; s < before.size();) {
        std::size_t e = before.find('\n', s);
        e = e == std::string::npos ? before.size() : e + 1;
        lines.push_back(before.substr(s, e - s));
        s = e;
    }
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Starting at the first hunk skips the "---" and "+++" lines, which would otherwise be taken
    // for a removal and an addition. For an empty diff this is npos, the loop below does not run,
    // and the old text is returned unchanged.
    std::size_t at = diff.find("@@");
    std::vector<std::string> dl;
    for (std::size_t s = at; s < diff.size();) {
        std::size_t e = diff.find('\n', s);
        dl.push_back(diff.substr(s, e - s));
        s = e + 1;
    }
    for (std::size_t i = 0; i < dl.size(); ++i) {
        const std::string& l = dl[i];
        // The marker belongs to the line before it, so that line is rebuilt without a line feed.
        // The marker itself starts with a backslash and matches no branch below.
        bool noNewline = i + 1 < dl.size() && dl[i + 1] == "\\ No newline at end of file";
        std::string text = l.substr(1) + (noNewline ? "" : "\n");
        if (l.rfind("@@", 0) == 0) {
            // Skips "@@ -" and reads the old start line; stoi stops at the comma or space after
            // it.
            int start = std::stoi(l.substr(4));
            std::size_t target = start == 0 ? 0 : static_cast<std::size_t>(start - 1);
            // With an old count of 0 the start names the line after which to insert, not the first
            // line touched. For "-5,0" five lines are copied first, while for "-5" only four are.
            if (l.find(",0 ") != std::string::npos && l.find(",0 ") < l.find('+')) target = start;
            while (pos < target) out.push_back(lines[pos++]);
        } else if (l[0] == ' ') {
            EXPECT_EQ(lines.at(pos), text);
            out.push_back(lines[pos++]);
        } else if (l[0] == '-') {
            EXPECT_EQ(lines.at(pos), text);
            ++pos;
        } else if (l[0] == '+') {
            out.push_back(text);
        }
    }
    while (pos < lines.size()) out.push_back(lines[pos++]);
    std::string joined;
    for (const auto& l : out) joined += l;
    return joined;
}

TEST(UnifiedDiff, DiffsApplyBackToTheNewText)
{
    // Pseudo-random edits of a text with many repeated lines.
    std::uint32_t seed = 12345;
    // The comma operator steps the seed first and then returns 15 of its bits. The fixed seed
    // makes each round repeatable.
    auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
    for (int round = 0; round < 30; ++round) {
        std::string before, after;
        for (int i = 0; i < 60; ++i) {
            std::string line = "line " + std::to_string(next() % 12) + "\n";
            before += line;
            switch (next() % 6) {
            case 0: break; // dropped
            case 1: after += "new " + std::to_string(next() % 5) + "\n" + line; break;
            case 2: after += "changed\n"; break;
            default: after += line;
            }
        }
        if (round % 3 == 0) after.pop_back(); // no newline at the end
        // The context size cycles through 0 to 3 while the final newline goes every third round,
        // so twelve rounds cover each size with and without it. Size 0 is what yields pure
        // insertions with an old count of 0.
        std::string diff = UnifiedDiff(before, after, "r", static_cast<int>(round % 4));
        EXPECT_EQ(applyDiff(before, diff), after) << "round " << round << "\n" << diff;
    }
}

TEST(UnifiedDiff, HugeChangesAreCutShort)
{
    std::string before, after;
    for (int i = 0; i < 3000; ++i) {
        before += "old " + std::to_string(i) + "\n";
        after += "new " + std::to_string(i) + "\n";
    }
    std::string diff = UnifiedDiff(before, after, "big");
    // 3000 removed and 3000 added lines make 6000 changes; 2000 are printed and the other 4000 are
    // only counted. The escaped bytes are a UTF-8 ellipsis.
    EXPECT_TRUE(diff.ends_with("\n\xE2\x80\xA6 4000 more changed lines\n")) << diff.substr(diff.size() - 40);
    std::size_t changed = 0;
    // Counts from the first hunk so that the two file header lines do not add to the 2000.
    for (std::size_t s = diff.find("@@"); s < diff.size();) {
        std::size_t e = diff.find('\n', s);
        if (diff[s] == '-' || diff[s] == '+') ++changed;
        s = e + 1;
    }
    EXPECT_EQ(changed, 2000u);
}

TEST(UnifiedDiff, LargeInputsStayBounded)
{
    // 5 MiB on each side, with scattered edits and a rewritten block.
    std::string before, after;
    int i = 0;
    while (before.size() < 5 * 1024 * 1024) {
        std::string line = "record " + std::to_string(i) + " value " + std::to_string(i * 7 % 1000) + "\n";
        before += line;
        // This test comes first, so record 100017 is "edited" although it lies inside the
        // rewritten block.
        if (i % 5000 == 17) after += "edited " + std::to_string(i) + "\n";
        else if (i > 100000 && i < 103000) after += "rewritten " + std::to_string(i % 10) + "\n";
        else after += line;
        ++i;
    }
    std::string diff = UnifiedDiff(before, after, "data.txt");
    EXPECT_EQ(diff.rfind("--- a/data.txt\n+++ b/data.txt\n@@ -", 0), 0u);
    // Only 20 single-line edits come before the rewritten block, so this first one is printed
    // before the limit is reached. The block alone changes 2999 lines on each side, which is what
    // brings on the closing count.
    EXPECT_NE(diff.find("-record 17 value 119\n+edited 17\n"), std::string::npos);
    EXPECT_NE(diff.find("more changed lines\n"), std::string::npos);
}

} // namespace
} // namespace tarnel::ai

/*
 * Feeds blocks of terminal output through ProcessOutput and compares the text left over, the path
 * found in that block and the directory GetCWD remembers. A finished OSC 7 sequence is cut out of
 * the text even when its URL gives no usable path, while other sequences and an unfinished OSC 7
 * pass through unchanged. The last test checks which shells have a snippet that sends such a
 * sequence.
 */
#include "ssh/cwd_tracker.h"

#include <gtest/gtest.h>

namespace tarnel::ssh {
namespace {

TEST(CWDTracker, CutsOsc7OutOfTheStreamAndKeepsTheLastPath)
{
    struct Case {
        const char* name;
        std::string block;
        std::string output;
        std::string path;
    };
    // Some literals are split after \x07 because a hex escape takes every hex digit that follows:
    // "\x07done" would start with the single byte 0x7d.
    const Case cases[] = {
        {"bel", "ls\x1b]7;file://host/tmp\x07" "done", "lsdone", "/tmp"},
        {"st", "ls\x1b]7;file://host/tmp\x1b\\done", "lsdone", "/tmp"},
        {"two", "\x1b]7;file://h/a\x07x\x1b]7;file://h/b\x1b\\y", "xy", "/b"},
        {"escaped", "\x1b]7;file:///home/user/my%20dir\x07", "", "/home/user/my dir"},
        {"other scheme", "a\x1b]7;https://example.com/x\x07" "b", "ab", ""},
        {"bad escape", "\x1b]7;file://h/a%zz\x07", "", ""},
        {"title untouched", "\x1b]0;my title\x07prompt$ ", "\x1b]0;my title\x07prompt$ ", ""},
        {"cut across blocks", "ls\x1b]7;file://host/tm", "ls\x1b]7;file://host/tm", ""},
        {"no prefix", "plain \x1b[1mbold\x1b[0m", "plain \x1b[1mbold\x1b[0m", ""},
        {"no host, absolute", "\x1b]7;file:/srv\x07", "", "/srv"},
        {"relative", "\x1b]7;file:srv\x07", "", ""},
        {"not UTF-8 after the scheme", "\x1b]7;file:\xff\xff\x07", "", ""},
        {"escaped slash first", "\x1b]7;file://h%2Fetc\x07", "", ""},
        {"escaped newline", "\x1b]7;file://h/a%0Ab\x07", "", ""},
        {"escaped escape", "\x1b]7;file://h/a%1b]0;x\x07", "", ""},
        {"escaped NUL", "\x1b]7;file://h/a%00\x07", "", ""},
        {"escaped DEL", "\x1b]7;file://h/a%7f\x07", "", ""},
        {"escaped space and bytes kept", "\x1b]7;file://h/a%20%C3%A9\x07", "", "/a \xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker for each case, so GetCWD cannot return a path left by the case before.
        CWDTracker t;
        auto got = t.ProcessOutput(c.block);
        EXPECT_EQ(got.output, c.output);
        EXPECT_EQ(got.path, c.path);
        EXPECT_EQ(t.GetCWD(), c.path);
    }
}

TEST(CWDTracker, APathlessSequenceKeepsThePreviousDirectory)
{
    CWDTracker t;
    t.ProcessOutput("\x1b]7;file://h/var/log\x07");
    t.ProcessOutput("\x1b]7;http://h/elsewhere\x07");
    // An unfinished sequence sets no directory either, though its path looks complete.
    t.ProcessOutput("rest of a cut \x1b]7;file://h/x");
    EXPECT_EQ(t.GetCWD(), "/var/log");
}

TEST(CWDTracker, OnlyBashZshAndFishHaveASnippet)
{
    EXPECT_EQ(ShellIntegrationCommand("tcsh"), "");
    // The snippet holds \033 as four plain characters, for the shell to turn into an escape when
    // it runs.
    for (const char* shell : {"bash", "zsh", "fish"})
        EXPECT_NE(ShellIntegrationCommand(shell).find("\\033]7;file://"), std::string::npos) << shell;
}

} // namespace
} // namespace tarnel::ssh

// The pieces of the shell integration that need no server: the probe's
// answer, the line, and the filter that hides the line's echo. The real
// shells run them in ssh_service_test.

#include "ssh/shell_integration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::ssh {
namespace {

using Clock = EchoFilter::Clock;

// The name counts only when it follows the "tarnel-shell:" mark, its line has ended and it is one
// of the accepted shells. A fish answer is well formed and still gives an empty string, and so
// does the probe command itself when a terminal echoes it.
TEST(ShellIntegration, OnlyACompleteAnswerNamingAPosixShellCounts)
{
    struct Case {
        const char* name;
        std::string output;
        std::string shell;
    };
    const Case cases[] = {
        {"bash", "tarnel-shell:bash\n", "bash"},
        {"after a chatty startup file", "Welcome!\r\ntarnel-shell:zsh\r\n", "zsh"},
        {"sh family", "tarnel-shell:mksh\n", "mksh"},
        {"not ended yet", "tarnel-shell:sh", ""},
        {"another shell", "tarnel-shell:fish\n", ""},
        {"no name", "tarnel-shell:\n", ""},
        {"the command echoed back", shellProbeCommand() + "\n", ""},
        {"an error", "Unknown command: printf\n", ""},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probedShell(c.output), c.shell);
    }
}

TEST(ShellIntegration, TheLineIsOneLineWithoutEscapesThatATerminalLineHolds)
{
    std::string line = integrationLine();
    ASSERT_FALSE(line.empty());
    // A shell set to ignore such commands, like bash with ignorespace in HISTCONTROL, keeps a line
    // with a leading space out of its history.
    EXPECT_EQ(line.front(), ' ');
    // find returns the first newline, so finding it at the last position proves there is no other:
    // the shell gets one whole command.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // A terminal usually turns a typed carriage return into a newline, which would submit the line
    // too early.
    EXPECT_EQ(line.find('\r'), std::string::npos);
    // Its echo must never hold the marker, whatever the terminal does to it.
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_LT(line.size(), 4095u); // a canonical-mode tty line
}

TEST(ShellIntegration, AShellReadsCommandsAtAPromptOrOnceItTurnsOnBracketedPaste)
{
    struct Case {
        const char* name;
        std::string tail;
        bool ready;
    };
    // Two signs count, both on the last line: a prompt ending such as "$ ", "# " or "% ", or
    // bracketed paste being turned on. The zsh theme has only the second. In "\x1b[?2004h\r\nstill
    // starting" the sign belongs to a line already finished, so it does not count.
    const Case cases[] = {
        {"bash prompt", "Last login\r\n\x1b[?2004huser@host:~$ ", true},
        {"root", "root@host:~# ", true},
        {"zsh default", "host% ", true},
        {"zsh theme", "\xe2\x9d\xaf \x1b[K\x1b[?1h\x1b=\x1b[?2004h", true},
        {"a banner cut mid-line", "Welcome to the ser", false},
        {"a question", "Update now? [Y/n] ", false},
        {"bracketed paste on a line before", "\x1b[?2004h\r\nstill starting", false},
        {"too short", " ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readyForCommand(c.tail), c.ready);
    }
}

const std::string kMarker(kIntegrationDone);
// What comes back after typing: the line itself, shortened here, then the line break and the shell
// turning bracketed paste off.
const std::string kEcho = " if [ -n \"${ZSH_VERSION-}\" ]; then eval '...'; fi\r\n\x1b[?2004l\r";
// Comes after the marker, so the filter has to pass it on for the directory to be known.
const std::string kOsc7 = "\x1b]7;file://host/home/user\x1b\\";

// What a filter passes on for one session: the first prompt shown, the line
// typed, then the blocks read; the remaining output is flushed at the end.
std::string run(const std::string& shown, const std::vector<std::string>& blocks, bool* heldToTheEnd = nullptr)
{
    EchoFilter filter;
    // One time serves the whole run, so the outcome depends on the bytes and how they are cut, not
    // on deadlines.
    auto t = Clock::now();
    std::string out = shown;
    // The filter must see the first prompt before start(), since it later works out from it how
    // many lines to erase.
    filter.shown(shown);
    filter.start(t);
    for (const auto& block : blocks) out += filter.feed(block, t);
    // Read before flush(), which ends the holding.
    if (heldToTheEnd) *heldToTheEnd = filter.holding();
    out += filter.flush();
    return out;
}

// In place of the echo comes "\r\x1b[J", which goes to the start of the line and erases from there
// down, and then whatever followed the marker. For a prompt of more lines "\x1b[1A" first moves
// the cursor up.
TEST(EchoFilter, TheEchoIsDroppedAndTheNextPromptReplacesTheFirst)
{
    const std::string banner = "Linux host 6.1\r\n\r\nLast login: today\r\n";
    const std::string prompt = "\x1b[?2004huser@host:~$ ";
    struct Case {
        const char* name;
        std::string shown;
        std::vector<std::string> blocks;
        std::string out; // after what was shown
    };
    // A prompt of two lines drawn again unchanged needs one step up. When the clock line goes from
    // 10:00:01 to 10:00:02, only "$ " is the same in both, so there is no step up and the old
    // clock line stays on the screen.
    const Case cases[] = {
        {"in one block", banner + prompt, {kEcho + kMarker + kOsc7 + prompt}, "\r\x1b[J" + kOsc7 + prompt},
        {"block by block", banner + prompt, {kEcho, kMarker, kOsc7, prompt}, "\r\x1b[J" + kOsc7 + prompt},
        {"the marker cut in two", banner + prompt, {kEcho + kMarker.substr(0, 5), kMarker.substr(5) + kOsc7 + prompt},
            "\r\x1b[J" + kOsc7 + prompt},
        {"a prompt of two lines", banner + "\xe2\x94\x8c\xe2\x94\x80(user)-[~]\r\n\xe2\x94\x94\xe2\x94\x80$ ",
            {kEcho + kMarker + kOsc7 + "\xe2\x94\x8c\xe2\x94\x80(user)-[~]\r\n\xe2\x94\x94\xe2\x94\x80$ "},
            "\r\x1b[1A\x1b[J" + kOsc7 + "\xe2\x94\x8c\xe2\x94\x80(user)-[~]\r\n\xe2\x94\x94\xe2\x94\x80$ "},
        {"only the lines drawn again are replaced", banner + "[10:00:01]\r\n$ ", {kEcho + kMarker + "[10:00:02]\r\n$ "},
            "\r\x1b[J[10:00:02]\r\n$ "},
        {"a prompt the filter does not recognise waits for quiet", banner + "\xe2\x9d\xaf ",
            {kEcho + kMarker + kOsc7 + "\xe2\x9d\xaf "}, "\r\x1b[J" + kOsc7 + "\xe2\x9d\xaf "},
        {"the whole output was the prompt", "\xe2\x94\x8c\xe2\x94\x80\r\n$ ", {kEcho + kMarker + "\xe2\x94\x8c\xe2\x94\x80\r\n$ "},
            "\r\x1b[1A\x1b[J\xe2\x94\x8c\xe2\x94\x80\r\n$ "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.shown, c.blocks), c.shown + c.out);
    }
}

TEST(EchoFilter, WithoutTheMarkerEverythingHeldGoesOnUnchanged)
{
    const std::string shown = "Password: ";
    const std::string typed = " if [ -n ...\r\nSorry, try again.\r\nPassword: ";
    bool held = false;
    // The typed line met a password prompt and not a shell, so no marker comes. Both pieces must
    // come out whole and without erase codes, or the user would lose the real answer.
    EXPECT_EQ(run(shown, {typed.substr(0, 9), typed.substr(9)}, &held), shown + typed);
    EXPECT_TRUE(held); // until flushed

    // Past kMaxHeld the filter lets go by itself.
    std::string flood(EchoFilter::kMaxHeld + 1, 'y');
    EchoFilter filter;
    filter.start(Clock::now());
    // This byte is held. The next block goes over the limit, and both come out together in the
    // order they arrived.
    EXPECT_EQ(filter.feed("y", Clock::now()), "");
    EXPECT_EQ(filter.feed(flood, Clock::now()), "y" + flood);
    EXPECT_FALSE(filter.holding());
    EXPECT_EQ(filter.feed("after", Clock::now()), "after");
}

// The caller supplies the times, so the test moves through the waits without sleeping.
TEST(EchoFilter, DeadlinesFollowTheMarkerAndThenTheQuietAfterIt)
{
    EchoFilter filter;
    auto t0 = Clock::now();
    filter.shown("$ ");
    EXPECT_FALSE(filter.started());
    filter.start(t0);
    EXPECT_TRUE(filter.holding());
    EXPECT_EQ(filter.deadline(), t0 + EchoFilter::kMarkerWait);
    EXPECT_EQ(filter.feed(kEcho, t0 + std::chrono::milliseconds(10)), "");
    // Output without the marker does not extend the wait: the deadline still counts from start().
    EXPECT_EQ(filter.deadline(), t0 + EchoFilter::kMarkerWait);

    // After the marker the prompt has kPromptQuiet of quiet to finish, and
    // kPromptWait in all.
    auto t1 = t0 + std::chrono::milliseconds(20);
    EXPECT_EQ(filter.feed(kMarker + "half a pro", t1), "");
    EXPECT_EQ(filter.deadline(), t1 + EchoFilter::kPromptQuiet);
    // One millisecond before the overall limit. Quiet counted from here would end after t1 +
    // kPromptWait, so the limit wins and steady output cannot put the deadline off for ever.
    auto t2 = t1 + EchoFilter::kPromptWait - std::chrono::milliseconds(1);
    EXPECT_EQ(filter.feed("mpt", t2), "");
    EXPECT_EQ(filter.deadline(), t1 + EchoFilter::kPromptWait);
    // Both halves come out joined, with the echo and the marker gone. The first prompt was the
    // single line "$ ", so there is no step up.
    EXPECT_EQ(filter.flush(), "\r\x1b[Jhalf a prompt");
    EXPECT_FALSE(filter.holding());
    // A second flush has nothing left to give and must not repeat the erase codes.
    EXPECT_EQ(filter.flush(), "");
}

} // namespace
} // namespace tarnel::ssh

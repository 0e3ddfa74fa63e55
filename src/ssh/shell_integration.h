#pragma once
// Shell integration without a trace: the remote shell reports its folder
// (OSC 7) before each prompt, and the user never sees how. The login shell is
// asked first, on an exec channel of its own, whether it is a POSIX shell; only
// then is the integration line typed at its first prompt. The line appends its
// hook to the user's own, takes itself out of the history, and ends by
// printing a marker; the session holds the terminal output back from typing to
// marker and drops it, so the echo never reaches the screen.

#include <libssh/libssh.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tarnel::ssh {

// Run through the login shell on an exec channel: only a POSIX shell answers
// with the line probedShell recognises.
std::string shellProbeCommand();
// The login shell's name when output holds the probe's answer from a shell
// the integration line works in (bash, zsh and the sh family); "" otherwise.
std::string probedShell(std::string_view output);

// Runs the probe on a new channel of a connected session and waits at most
// limit for its answer; "" for a refusal, silence, or a shell not recognised.
// Leaves the session's time limit at restoreTimeoutSeconds.
std::string probeLoginShell(ssh_session session, std::chrono::milliseconds limit, long restoreTimeoutSeconds);

// What the integration line prints once it has run: an escape sequence, so
// the line's echo (where printf's \033 is still four characters) cannot hold it.
inline constexpr std::string_view kIntegrationDone = "\x1b]7;tarnel:ready\x1b\\";

// The line typed at the first prompt: bash, zsh and the sh family each take
// their own part.
std::string integrationLine();

// True when output before the first prompt shows the shell is reading a
// command line: it ends like a prompt ("$ ", "# ", "% ", "> ") or its last line
// turns on bracketed paste, as bash and zsh do when they start reading one.
bool readyForCommand(std::string_view tail);

// Hides the integration line's echo. Before the line is typed it keeps the
// end of the output shown (the first prompt). From the moment it is typed, it
// holds the output until kIntegrationDone and drops everything up to it (the
// echo); it then waits for the prompt drawn next and lets it replace the first
// one, every line of it that matches. Without the marker in time, or with too
// much output, whatever is held goes on unchanged: nothing else is lost.
class EchoFilter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kMarkerWait = std::chrono::seconds(2);
    static constexpr auto kPromptQuiet = std::chrono::milliseconds(100);
    static constexpr auto kPromptWait = std::chrono::seconds(1);
    static constexpr std::size_t kMaxHeld = 256 * 1024;

    // Output passed on before the line was typed.
    void shown(std::string_view block);
    std::string_view shownTail() const { return shown_; }
    // The line has just been typed.
    void start(Clock::time_point now);
    bool started() const { return state_ != State::Before; }
    bool holding() const { return state_ == State::Echo || state_ == State::Prompt; }

    // Output read while holding; returns what goes on now (often nothing).
    std::string feed(std::string_view block, Clock::time_point now);
    // While holding: when flush is due.
    Clock::time_point deadline() const { return deadline_; }
    // Stops holding (time is up, or the output ended); returns what goes on.
    std::string flush();

private:
    enum class State { Before, Echo, Prompt, Done };
    std::string finish();

    State state_ = State::Before;
    std::string shown_;          // the end of the output before the line
    bool shownCut_ = false;      // shown_ lost its start, so its first line is partial
    std::string held_;
    Clock::time_point deadline_{};
    Clock::time_point promptBy_{};
};

} // namespace tarnel::ssh

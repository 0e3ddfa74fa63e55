#include "ssh/shell_integration.h"

#include "ssh/cwd_tracker.h"
#include "ssh/libssh_handles.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tarnel::ssh {
namespace {

// The probe's answer names the login shell. The command spells the prefix in
// two pieces, so a program that merely echoes its arguments cannot answer.
constexpr std::string_view kProbeAnswer = "tarnel-shell:";

// Shells whose part of the integration line is known to work.
constexpr std::array<std::string_view, 15> kPosixShells = {"bash", "rbash", "zsh", "sh", "dash", "ash", "busybox", "ksh",
    "ksh93", "mksh", "lksh", "pdksh", "oksh", "yash", "posh"};

constexpr std::string_view kBracketedPasteOn = "\x1b[?2004h";

// Every shell parses the whole line, so each part hides its own syntax
// inside a quoted eval. Each part prints kIntegrationDone last.
//
// bash: the hook keeps $? for the prompt and goes after the user's own
// (PROMPT_COMMAND is a string, or an array since 5.1). The line is already
// in the history when it runs, unless HISTCONTROL kept it out: it deletes
// the last entry only when that entry is this line.
constexpr std::string_view kBashPart =
    R"sh(__tarnel_osc7() { local s=$?; builtin printf '\033]7;file://%s%s\033\\' "$HOSTNAME" "$PWD"; return $s; }; )sh"
    R"sh(if [[ $(declare -p PROMPT_COMMAND 2>/dev/null) == "declare -a"* ]]; then PROMPT_COMMAND+=(__tarnel_osc7); )sh"
    R"sh(else PROMPT_COMMAND=${PROMPT_COMMAND:+$PROMPT_COMMAND$'\n'}__tarnel_osc7; fi; )sh"
    R"sh(__tarnel_h=$(builtin history 1); case $__tarnel_h in *__tarnel_osc7*) )sh"
    R"sh(__tarnel_h=${__tarnel_h#"${__tarnel_h%%[0-9]*}"}; builtin history -d "${__tarnel_h%%[!0-9]*}";; esac; )sh"
    R"sh(unset __tarnel_h; builtin printf '\033]7;tarnel:ready\033\\')sh";

// zsh: the hook joins precmd_functions. zsh has put the line in its history
// before running it, and has no way to delete an entry: the history goes on in
// a new list read back from the file, while the old list is left without a
// file to be saved to. Where zsh has already written the line to the file
// (SHARE_HISTORY, INC_APPEND_HISTORY), it is first taken out of the file.
constexpr std::string_view kZshPart =
    R"sh(__tarnel_osc7() { printf '\033]7;file://%s%s\033\\' "$HOST" "$PWD"; }; precmd_functions+=(__tarnel_osc7); )sh"
    R"sh(__tarnel_f=${HISTFILE-}; )sh"
    R"sh(if [[ -f $__tarnel_f && ! -o histignorespace ]] && [[ -o sharehistory || -o incappendhistory ]]; then )sh"
    R"sh(__tarnel_l=("${(@f)$(<$__tarnel_f)}"); __tarnel_l=("${(@)__tarnel_l:#*__tarnel_osc7*}"); )sh"
    R"sh(if (( $#__tarnel_l )); then print -rl -- "${(@)__tarnel_l}"; fi >| "$__tarnel_f"; fi; )sh"
    R"sh(__tarnel_n=$HISTSIZE; __tarnel_s=${SAVEHIST-0}; unset HISTFILE; )sh"
    R"sh(if [[ -n $__tarnel_f ]]; then fc -p "$__tarnel_f"; else fc -p; HISTSIZE=$__tarnel_n; SAVEHIST=$__tarnel_s; fi; )sh"
    R"sh(unset __tarnel_f __tarnel_l __tarnel_n __tarnel_s; printf '\033]7;tarnel:ready\033\\')sh";

// The sh family has no prompt hook: cd reports the folder it reaches, but
// not from a subshell (whose $$ is the shell's own: the parent of a fresh sh
// tells them apart). The first report follows the marker, so it is not held.
constexpr std::string_view kShPart =
    R"sh(__tarnel_osc7() { printf '\033]7;file://%s%s\033\\' "${HOSTNAME-}" "$PWD"; }; )sh"
    R"sh(cd() { command cd "$@" || return; [ "$(exec sh -c 'echo $PPID')" != "$$" ] || __tarnel_osc7; }; )sh"
    R"sh(printf '\033]7;tarnel:ready\033\\'; __tarnel_osc7)sh";

std::string singleQuoted(std::string_view text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (;;) {
        auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) return lines;
        text.remove_prefix(nl + 1);
    }
}

// Sets the session's limit for its blocking calls to what is left until deadline.
void limitTo(ssh_session session, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    long seconds = std::max<long>(0, static_cast<long>(left.count() / 1000000));
    long micros = std::max<long>(1000, static_cast<long>(left.count() % 1000000));
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
}

} // namespace

std::string shellProbeCommand() { return R"(printf 'tarnel-%s:%s\n' shell "${SHELL##*/}")"; }

std::string probedShell(std::string_view output)
{
    auto lines = splitLines(output);
    lines.pop_back(); // not ended yet
    for (auto line : lines) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with(kProbeAnswer)) continue;
        auto name = line.substr(kProbeAnswer.size());
        if (std::find(kPosixShells.begin(), kPosixShells.end(), name) != kPosixShells.end()) return std::string(name);
        return {};
    }
    return {};
}

std::string probeLoginShell(ssh_session session, std::chrono::milliseconds limit, long restoreTimeoutSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    {
        limitTo(session, deadline);
        ChannelHandle channel(ssh_channel_new(session));
        if (channel && ssh_channel_open_session(channel.get()) == SSH_OK) {
            limitTo(session, deadline);
            std::string command = shellProbeCommand();
            if (ssh_channel_request_exec(channel.get(), command.c_str()) == SSH_OK) {
                // Whatever runs there reads nothing from us.
                ssh_channel_send_eof(channel.get());
                char buffer[1024];
                while (output.size() < 16384 && probedShell(output).empty()) {
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) break;
                    int got = ssh_channel_read_timeout(channel.get(), buffer, sizeof buffer, 0, static_cast<int>(left.count()));
                    if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
                    else if (got < 0 || ssh_channel_is_eof(channel.get())) break;
                }
            }
        }
        // Closing the channel (as it goes out of scope) waits a second at most.
        limitTo(session, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    long micros = 0;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &restoreTimeoutSeconds);
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT_USEC, &micros);
    return probedShell(output);
}

std::string integrationLine()
{
    // The leading space keeps it out of the history wherever the shell is
    // told to ignore such lines; the parts take care of the rest.
    return R"( if [ -n "${ZSH_VERSION-}" ]; then eval )" + singleQuoted(kZshPart) +
           R"(; elif [ -n "${BASH_VERSION-}" ]; then eval )" + singleQuoted(kBashPart) + "; else eval " +
           singleQuoted(kShPart) + "; fi\n";
}

bool readyForCommand(std::string_view tail)
{
    if (tail.size() >= 2 && tail.back() == ' ') {
        char mark = tail[tail.size() - 2];
        if (mark == '$' || mark == '#' || mark == '%' || mark == '>') return true;
    }
    auto on = tail.rfind(kBracketedPasteOn);
    return on != std::string_view::npos && tail.find('\n', on) == std::string_view::npos;
}

void EchoFilter::shown(std::string_view block)
{
    if (state_ != State::Before) return;
    constexpr std::size_t kKeep = 4096;
    shown_.append(block);
    if (shown_.size() > kKeep) {
        shown_.erase(0, shown_.size() - kKeep);
        shownCut_ = true;
    }
}

void EchoFilter::start(Clock::time_point now)
{
    if (state_ != State::Before) return;
    state_ = State::Echo;
    deadline_ = now + kMarkerWait;
}

std::string EchoFilter::feed(std::string_view block, Clock::time_point now)
{
    if (!holding()) return std::string(block);
    // The marker may straddle two blocks.
    std::size_t from = held_.size() >= kIntegrationDone.size() ? held_.size() - kIntegrationDone.size() + 1 : 0;
    held_.append(block);
    if (state_ == State::Echo) {
        auto at = held_.find(kIntegrationDone, from);
        if (at == std::string::npos) return held_.size() > kMaxHeld ? flush() : std::string();
        held_.erase(0, at + kIntegrationDone.size());
        state_ = State::Prompt;
        promptBy_ = now + kPromptWait;
    }
    deadline_ = std::min(now + kPromptQuiet, promptBy_);
    if (readyForCommand(held_) || held_.size() > kMaxHeld) return finish();
    return {};
}

std::string EchoFilter::flush()
{
    if (state_ == State::Prompt) return finish();
    if (state_ != State::Echo) return {};
    state_ = State::Done;
    shown_.clear();
    return std::exchange(held_, {});
}

std::string EchoFilter::finish()
{
    // The terminal never saw the echo: its cursor still stands at the end of
    // the first prompt. It goes back up over the lines of that prompt which
    // the new one draws again (the last one at least, where the cursor is) and
    // clears from there, so the new prompt takes their place.
    std::string prompt = CWDTracker().ProcessOutput(held_).output;
    auto fresh = splitLines(prompt);
    auto old = splitLines(shown_);
    std::size_t whole = shownCut_ ? 1 : 0; // a cut tail's first line is partial
    std::size_t same = 0;
    while (same < fresh.size() && old.size() - same > whole &&
           fresh[fresh.size() - 1 - same] == old[old.size() - 1 - same])
        ++same;
    std::string out = "\r";
    if (same > 1) out += "\x1b[" + std::to_string(same - 1) + "A";
    out += "\x1b[J";
    out += held_;
    state_ = State::Done;
    held_.clear();
    shown_.clear();
    return out;
}

} // namespace tarnel::ssh

/*
 * Cuts OSC 7 reports out of terminal output and remembers the directory they name. ProcessOutput
 * finds each sequence in a block, has extractPathFromOSC7 check and decode its payload, and
 * returns the remaining text with the last valid path. That path is also stored under mu_, where
 * GetCWD reads it; a block without a valid path leaves the stored one as it was.
 * ShellIntegrationCommand gives the snippets that make a shell send such reports.
 */
#include "ssh/cwd_tracker.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tarnel::ssh {
namespace {

constexpr std::string_view osc7Prefix = "\x1b]7;";

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSchemeChar(char c, bool first)
{
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

} // namespace

std::string extractPathFromOSC7(std::string_view payload)
{
    // A URL holds no control characters or blanks.
    for (unsigned char c : payload)
        if (c < 0x21 || c == 0x7f) return {};
    auto colon = payload.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    for (std::size_t i = 0; i < colon; ++i)
        if (!isSchemeChar(payload[i], i == 0)) return {};
    std::string scheme(payload.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file") return {};

    std::string_view rest = payload.substr(colon + 1);
    // Drop the query and fragment.
    rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
    std::string_view path = rest;
    if (rest.substr(0, 2) == "//") {
        auto slash = rest.find('/', 2);
        path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded.push_back(path[i]);
            continue;
        }
        // Both digits must be present: in "/a%2" the percent sign is at 2 and the size is 4, so 2
        // + 2 >= 4 refuses it.
        if (i + 2 >= path.size()) return {};
        int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
        if (hi < 0 || lo < 0) return {};
        // "%20" gives 2 * 16 + 0 = 32, a space.
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // The folder is shown and typed into the shell: a relative one names
    // nothing, and an escaped control character could carry terminal codes.
    if (decoded.empty() || decoded[0] != '/') return {};
    // The check on the raw payload saw only the escaped form, so "%1b" got past it and is caught
    // here. Reading the bytes as unsigned lets UTF-8 through, since its high bytes would be
    // negative in a signed char.
    for (unsigned char c : decoded)
        if (c < 0x20 || c == 0x7f) return {};
    return decoded;
}

CWDTracker::Processed CWDTracker::ProcessOutput(std::string_view block)
{
    Processed result;
    std::size_t at = block.find(osc7Prefix);
    if (at == std::string_view::npos) {
        result.output.assign(block);
        return result;
    }
    result.output.reserve(block.size());
    std::size_t pos = 0;
    while (at != std::string_view::npos) {
        result.output.append(block.substr(pos, at - pos));
        std::size_t start = at + osc7Prefix.size();
        std::size_t bel = block.find('\x07', start);
        std::size_t st = block.find("\x1b\\", start);
        // The nearer terminator wins; npos is the largest value, so end is npos only when both are
        // missing.
        std::size_t end = std::min(bel, st);
        // The unfinished sequence is copied from its ESC onward, and moving pos to the end keeps
        // the append after the loop from adding it twice.
        if (end == std::string_view::npos) {
            result.output.append(block.substr(at));
            pos = block.size();
            break;
        }
        // A refused payload is still cut from the output, but it does not displace a valid path
        // found earlier in the block.
        if (auto path = extractPathFromOSC7(block.substr(start, end - start)); !path.empty()) result.path = std::move(path);
        pos = end + (end == bel ? 1 : 2);
        at = block.find(osc7Prefix, pos);
    }
    if (pos < block.size()) result.output.append(block.substr(pos));
    if (!result.path.empty()) {
        WriterLock lock(mu_);
        currentPath_ = result.path;
    }
    return result;
}

std::string CWDTracker::GetCWD() const
{
    ReaderLock lock(mu_);
    return currentPath_;
}

std::string ShellIntegrationCommand(std::string_view shell)
{
    // The single quotes delay the expansion of $HOSTNAME and $PWD until each prompt; expanded at
    // once, they would report the same directory forever.
    if (shell == "bash") return R"(PROMPT_COMMAND='printf "\033]7;file://%s%s\033\\" "$HOSTNAME" "$PWD"')";
    // The "; }" lets bash parse the line too: it reads the zsh branch even
    // though it never runs it, and a syntax error there would drop the whole
    // line, bash hook included.
    if (shell == "zsh") return R"(precmd() { printf '\033]7;file://%s%s\033\\' "$HOST" "$PWD"; })";
    if (shell == "fish")
        return R"(function __tarnel_osc7 --on-event fish_prompt; printf '\033]7;file://%s%s\033\\' (hostname) (pwd); end)";
    return {};
}

} // namespace tarnel::ssh

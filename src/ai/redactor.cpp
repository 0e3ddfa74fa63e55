#include "ai/redactor.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace tarnel::ai {
namespace {

constexpr std::string_view marker = "[redacted]";
constexpr std::size_t minSecret = 4;
// A line of a multi-line secret (a key's Base64) long enough to be its own.
constexpr std::size_t minSecretLine = 16;

using Range = std::pair<std::size_t, std::size_t>; // [first, second)

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isUpperOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of a run of characters that satisfy pred, from i.
template <typename Pred>
std::size_t runEnd(std::string_view s, std::size_t i, Pred pred)
{
    while (i < s.size() && pred(s[i])) ++i;
    return i;
}

bool tokenChar(char c) { return isAlnum(c) || c == '_' || c == '-'; }
bool bearerChar(char c)
{
    return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

SecretString toSecret(std::string_view s) { return SecretString(s); }

// s with every LF not already after a CR turned into CR LF.
SecretString withCRLF(std::string_view s)
{
    std::size_t extra = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) ++extra;
    auto out = SecretString::zeroed(s.size() + extra);
    char* p = out.data();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) *p++ = '\r';
        *p++ = s[i];
    }
    return out;
}

// s with every CR LF turned into LF.
SecretString withLF(std::string_view s)
{
    auto out = SecretString::zeroed(s.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out.data()[n++] = s[i];
    }
    out.truncate(n);
    return out;
}

void findKnown(std::string_view text, std::string_view secret, std::vector<Range>& out)
{
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + secret.size()))
        out.emplace_back(at, at + secret.size());
}

// "-----BEGIN <label>PRIVATE KEY-----" through "-----END <label>PRIVATE KEY-----",
// or to the end of the text when the END line is missing.
void findPemBlocks(std::string_view text, std::vector<Range>& out)
{
    constexpr std::string_view begin = "-----BEGIN ";
    std::size_t at = text.find(begin);
    while (at != std::string_view::npos) {
        std::size_t labelStart = at + begin.size();
        std::size_t labelEnd = text.find("-----", labelStart);
        if (labelEnd == std::string_view::npos) return;
        std::string_view label = text.substr(labelStart, labelEnd - labelStart);
        if (label.size() < 11 || label.substr(label.size() - 11) != "PRIVATE KEY" ||
            label.find('\n') != std::string_view::npos) {
            at = text.find(begin, labelStart);
            continue;
        }
        std::string end = "-----END " + std::string(label) + "-----";
        std::size_t endAt = text.find(end, labelEnd + 5);
        std::size_t stop = endAt == std::string_view::npos ? text.size() : endAt + end.size();
        out.emplace_back(at, stop);
        at = text.find(begin, stop);
    }
}

// The value after key and "=" or ":" (optional quotes and blanks around
// them). Unquoted values run to a blank or a separator.
void findKeyValues(std::string_view text, std::string_view lowered, std::vector<Range>& out)
{
    static constexpr std::array<std::string_view, 14> keys = {
        "password", "passwd", "pwd", "passphrase", "secret", "token", "api_key", "apikey", "api-key",
        "access_key", "client_secret", "aws_secret_access_key", "x-api-key",
        "authorization",
    };
    for (std::string_view key : keys) {
        for (std::size_t at = lowered.find(key); at != std::string_view::npos; at = lowered.find(key, at + 1)) {
            std::size_t i = at + key.size();
            if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i; // "password": ...
            i = runEnd(text, i, isSpace);
            if (i >= text.size() || (text[i] != '=' && text[i] != ':')) continue;
            ++i;
            if (i < text.size() && (text[i] == '=' || text[i] == ':')) continue; // ==, ::
            i = runEnd(text, i, isSpace);
            if (i >= text.size()) continue;
            if (key == "authorization") {
                // Keep the scheme: "Authorization: Basic [redacted]".
                std::size_t scheme = runEnd(text, i, isAlnum);
                std::size_t cred = runEnd(text, scheme, isSpace);
                if (scheme > i && cred > scheme && cred < text.size() && bearerChar(text[cred]))
                    i = cred;
            }
            char quote = text[i];
            if (quote == '"' || quote == '\'') {
                std::size_t close = i + 1;
                while (close < text.size() && text[close] != quote && text[close] != '\n') ++close;
                if (close > i + 1) out.emplace_back(i + 1, close);
                continue;
            }
            std::size_t end = runEnd(text, i, [](char c) {
                return !isBlank(c) && c != '&' && c != ',' && c != ';' && c != '"' && c != '\'';
            });
            if (end > i) out.emplace_back(i, end);
        }
    }
}

void findBearer(std::string_view text, std::string_view lowered, std::vector<Range>& out)
{
    constexpr std::string_view word = "bearer";
    for (std::size_t at = lowered.find(word); at != std::string_view::npos; at = lowered.find(word, at + 1)) {
        if (at > 0 && isAlnum(text[at - 1])) continue;
        std::size_t i = at + word.size();
        std::size_t start = runEnd(text, i, isSpace);
        if (start == i) continue;
        std::size_t end = runEnd(text, start, bearerChar);
        if (end > start) out.emplace_back(start, end);
    }
}

// A run of token characters that starts with prefix at a word boundary and
// is at least minLength long (prefix included).
template <typename Pred>
void findPrefixed(std::string_view text, std::string_view prefix, std::size_t minLength, Pred body, std::vector<Range>& out)
{
    for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        if (at > 0 && isAlnum(text[at - 1])) continue;
        std::size_t end = runEnd(text, at + prefix.size(), body);
        if (end - at >= minLength) {
            out.emplace_back(at, end);
            at = end - 1;
        }
    }
}

void findServiceKeys(std::string_view text, std::vector<Range>& out)
{
    // AWS access key ids: exactly 20 characters.
    for (std::string_view prefix : {std::string_view("AKIA"), std::string_view("ASIA")}) {
        for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
            if (at > 0 && isAlnum(text[at - 1])) continue;
            std::size_t end = runEnd(text, at + 4, isUpperOrDigit);
            if (end - at == 20) out.emplace_back(at, end);
        }
    }
    for (std::string_view prefix : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"})
        findPrefixed(text, prefix, 24, isAlnum, out);
    findPrefixed(text, "github_pat_", 31, [](char c) { return isAlnum(c) || c == '_'; }, out);
    for (std::string_view prefix : {"xoxa-", "xoxb-", "xoxp-", "xoxo-", "xoxs-", "xoxr-"})
        findPrefixed(text, prefix, 15, tokenChar, out);
    findPrefixed(text, "sk-", 20, tokenChar, out); // sk-ant-... included
    // Google API keys: AIza and 35 more.
    for (std::size_t at = text.find("AIza"); at != std::string_view::npos; at = text.find("AIza", at + 1)) {
        if (at > 0 && isAlnum(text[at - 1])) continue;
        std::size_t end = runEnd(text, at + 4, tokenChar);
        if (end - at >= 39) out.emplace_back(at, at + 39);
    }
}

// "scheme://user:password@host": the password goes.
void findUrlPasswords(std::string_view text, std::vector<Range>& out)
{
    for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
        if (at == 0 || !isAlnum(text[at - 1])) continue;
        std::size_t start = at + 3;
        std::size_t end = start;
        while (end < text.size() && !isBlank(text[end]) && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               text[end] != '"' && text[end] != '\'' && text[end] != '<' && text[end] != '>')
            ++end;
        std::string_view authority = text.substr(start, end - start);
        std::size_t atSign = authority.rfind('@');
        if (atSign == std::string_view::npos) continue;
        std::size_t colon = authority.find(':');
        if (colon == std::string_view::npos || colon > atSign || colon + 1 == atSign) continue;
        out.emplace_back(start + colon + 1, start + atSign);
    }
}

} // namespace

void Redactor::SetKnownSecrets(std::vector<std::string> secrets)
{
    std::vector<SecretString> known;
    auto add = [&](SecretString s) {
        if (s.size() >= minSecret) known.push_back(std::move(s));
    };
    for (std::string& s : secrets) {
        std::string_view v = s;
        // A key text's last line break may or may not be shown with it.
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
        if (v.size() >= minSecret) {
            if (v.find('\n') == std::string_view::npos) {
                add(toSecret(v));
            } else {
                // The same text as a terminal shows it (CR LF), and each
                // long line alone, for output that shows part of a key.
                SecretString lf = withLF(v);
                add(withCRLF(lf.view()));
                std::string_view rest = lf.view();
                while (!rest.empty()) {
                    std::size_t nl = rest.find('\n');
                    std::string_view line = rest.substr(0, nl);
                    // Armour lines ("-----END ...") are the same in every key.
                    if (line.size() >= minSecretLine && !line.starts_with("-----")) add(toSecret(line));
                    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                }
                add(std::move(lf));
            }
        }
        secureWipe(s);
    }
    std::unique_lock lock(mu_);
    known_ = std::move(known); // the old ones are wiped as they go
}

std::string Redactor::Redact(std::string_view text) const
{
    std::vector<Range> found;
    {
        std::shared_lock lock(mu_);
        for (const SecretString& s : known_) findKnown(text, s.view(), found);
    }
    findPemBlocks(text, found);
    std::string lowered(text);
    for (char& c : lowered) c = lower(c);
    findKeyValues(text, lowered, found);
    findBearer(text, lowered, found);
    findServiceKeys(text, found);
    findUrlPasswords(text, found);
    if (found.empty()) return std::string(text);

    std::sort(found.begin(), found.end());
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t i = 0; i < found.size();) {
        std::size_t start = found[i].first;
        std::size_t end = found[i].second;
        for (++i; i < found.size() && found[i].first <= end; ++i) end = std::max(end, found[i].second);
        if (start < pos) start = pos; // cannot happen after merging, kept for safety
        out.append(text.substr(pos, start - pos));
        out.append(marker);
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

} // namespace tarnel::ai

#include "ai/terminal_text.h"

namespace tarnel::ai {
namespace {

constexpr char32_t replacement = 0xFFFD;
// A sequence that never ends must not swallow the rest of the output.
constexpr std::size_t maxCsi = 256;
constexpr std::size_t maxOsc = 4096;
constexpr std::size_t maxString = 1 << 20;
// A line that never ends (a progress bar without LFs) is handed on in pieces.
constexpr std::size_t maxLine = 16 * 1024;

void appendUTF8(std::string& s, char32_t cp)
{
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::string TerminalTextDecoder::feed(std::string_view bytes)
{
    std::string out;
    for (unsigned char b : bytes) decodeByte(b, out);
    return out;
}

// UTF-8 as the WHATWG decoder reads it: each maximal invalid subpart becomes
// one U+FFFD, and the byte that broke a sequence is read again on its own.
void TerminalTextDecoder::decodeByte(unsigned char b, std::string& out)
{
    if (needed_ == 0) {
        if (b < 0x80) {
            codePoint(b, out);
        } else if (b >= 0xC2 && b <= 0xDF) {
            needed_ = 1;
            cp_ = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            if (b == 0xE0) lower_ = 0xA0; // overlong
            if (b == 0xED) upper_ = 0x9F; // surrogates
            needed_ = 2;
            cp_ = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            if (b == 0xF0) lower_ = 0x90;
            if (b == 0xF4) upper_ = 0x8F; // above U+10FFFF
            needed_ = 3;
            cp_ = b & 0x07;
        } else {
            codePoint(replacement, out);
        }
        return;
    }
    if (b < lower_ || b > upper_) {
        cp_ = 0;
        needed_ = seen_ = 0;
        lower_ = 0x80;
        upper_ = 0xBF;
        codePoint(replacement, out);
        decodeByte(b, out);
        return;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    cp_ = (cp_ << 6) | (b & 0x3F);
    if (++seen_ == needed_) {
        char32_t cp = cp_;
        cp_ = 0;
        needed_ = seen_ = 0;
        codePoint(cp, out);
    }
}

void TerminalTextDecoder::enter(State s)
{
    state_ = s;
    seqLength_ = 0;
}

void TerminalTextDecoder::codePoint(char32_t cp, std::string& out)
{
    // CAN and SUB cancel any sequence; ESC starts a new one from anywhere
    // but inside a string, where it may be the first half of ST.
    if (cp == 0x18 || cp == 0x1A) {
        enter(State::Ground);
        return;
    }
    switch (state_) {
    case State::Ground:
        ground(cp, out);
        return;
    case State::Escape:
        escape(cp, out);
        return;
    case State::EscapeInter:
        if (cp == 0x1B) enter(State::Escape);
        else if (cp < 0x20) control(cp, out);
        else if (cp >= 0x20 && cp <= 0x2F) {
            if (++seqLength_ > maxCsi) enter(State::Ground);
        } else enter(State::Ground); // the final byte, or junk that ends it
        return;
    case State::Csi:
        if (cp == 0x1B) enter(State::Escape);
        else if (cp < 0x20) control(cp, out); // C0 controls act inside a CSI
        else if (cp >= 0x40 && cp <= 0x7E) enter(State::Ground);
        else if (cp > 0x7E || ++seqLength_ > maxCsi) enter(State::Ground);
        return;
    case State::Osc:
        if (cp == 0x07 || cp == 0x9C) enter(State::Ground);
        else if (cp == 0x1B) state_ = State::OscEscape;
        else if (++seqLength_ > maxOsc) enter(State::Ground);
        return;
    case State::String:
        if (cp == 0x9C) enter(State::Ground);
        else if (cp == 0x1B) state_ = State::StringEscape;
        else if (++seqLength_ > maxString) enter(State::Ground);
        return;
    case State::OscEscape:
    case State::StringEscape:
        if (cp == '\\') {
            enter(State::Ground);
        } else {
            // Another sequence abandons the string.
            enter(State::Escape);
            escape(cp, out);
        }
        return;
    }
}

void TerminalTextDecoder::ground(char32_t cp, std::string& out)
{
    if (cp == 0x1B) return enter(State::Escape);
    if (cp < 0x20 || cp == 0x7F) return control(cp, out);
    if (cp >= 0x80 && cp <= 0x9F) {
        // The 8-bit forms of the sequence introducers; other C1 controls go.
        switch (cp) {
        case 0x9B: return enter(State::Csi);
        case 0x9D: return enter(State::Osc);
        case 0x90: case 0x98: case 0x9E: case 0x9F: return enter(State::String);
        default: return;
        }
    }
    appendUTF8(line_, cp);
    if (line_.size() >= maxLine) {
        out += line_;
        line_.clear();
    }
}

void TerminalTextDecoder::escape(char32_t cp, std::string& out)
{
    switch (cp) {
    case '[': return enter(State::Csi);
    case ']': return enter(State::Osc);
    case 'P': case 'X': case '^': case '_': return enter(State::String);
    case 0x1B: return enter(State::Escape);
    default: break;
    }
    if (cp < 0x20) return control(cp, out);
    if (cp <= 0x2F) return enter(State::EscapeInter);
    enter(State::Ground);
    // ESC 0x30-0x7E is a whole two-byte sequence; anything else was not one
    // and is text again.
    if (cp > 0x7E) ground(cp, out);
}

void TerminalTextDecoder::control(char32_t cp, std::string& out)
{
    switch (cp) {
    case '\n':
        out += line_;
        out.push_back('\n');
        line_.clear();
        return;
    case '\t':
        line_.push_back('\t');
        return;
    case 0x08: {
        // Back over one whole character of the open line, if it has one.
        std::size_t n = line_.size();
        while (n > 0 && (static_cast<unsigned char>(line_[n - 1]) & 0xC0) == 0x80) --n;
        if (n > 0) line_.resize(n - 1);
        return;
    }
    default:
        return; // CR, BEL and the rest
    }
}

} // namespace tarnel::ai

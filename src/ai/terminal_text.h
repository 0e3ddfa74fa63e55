#pragma once
// Turns a session's raw output into the text the copilot reads: UTF-8 decoded
// across chunk boundaries, terminal escape sequences and control characters
// removed. One decoder per session, fed every chunk in order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::ai {

class TerminalTextDecoder {
public:
    // Returns the clean text of every line completed by this chunk, each with
    // its LF. The line still open is kept here, so a backspace can take back
    // a character that an earlier chunk echoed.
    std::string feed(std::string_view bytes);

private:
    enum class State : std::uint8_t {
        Ground,
        Escape,       // after ESC
        EscapeInter,  // ESC and intermediate bytes, waiting for the final one
        Csi,
        Osc,
        OscEscape,    // ESC inside an OSC: a backslash ends it
        String,       // DCS, SOS, PM or APC
        StringEscape,
    };

    void decodeByte(unsigned char b, std::string& out);
    void codePoint(char32_t cp, std::string& out);
    void ground(char32_t cp, std::string& out);
    void escape(char32_t cp, std::string& out);
    void control(char32_t cp, std::string& out);
    void enter(State s);

    // UTF-8 decoding across chunks.
    char32_t cp_ = 0;
    int needed_ = 0;
    int seen_ = 0;
    unsigned char lower_ = 0x80;
    unsigned char upper_ = 0xBF;

    State state_ = State::Ground;
    std::size_t seqLength_ = 0; // code points in the sequence being skipped
    std::string line_;          // the current line, not yet returned
};

} // namespace tarnel::ai

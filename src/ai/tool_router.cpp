/*
 * Carries out one tool call: Dispatch reads the JSON input through Input, calls the matching
 * function in caps_ and returns its result as JSON, or an error. Each function in caps_ may be
 * unset and is tested before it is called. Mouse positions arrive in pixels of the scaled
 * screenshot and are mapped to the desktop before anything is sent. screenshot, toDesktopPoint and
 * markedScreenshot must therefore use the same size limits, or clicks would land away from what
 * the model saw.
 */
#include "ai/tool_router.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarnel::ai {

namespace {

using nlohmann::json;

// Decodes the call's input. Members not named are ignored, missing ones take
// zero values; a member of the wrong JSON type fails the call.
class Input {
public:
    // Empty text counts as {}, for tools called without input. The last argument turns exceptions
    // off, so bad JSON comes back as a discarded value. Valid JSON such as [1] is refused too,
    // since members are looked up by name.
    static Result<Input> parse(std::string_view text)
    {
        auto j = json::parse(text.empty() ? std::string_view("{}") : text, nullptr, false);
        if (j.is_discarded()) return Error("parse input: invalid JSON");
        if (!j.is_object()) return Error("parse input: the input is not a JSON object");
        return Input(std::move(j));
    }

    // A missing or null member becomes an empty string without an error, so a call that lacks its
    // sessionId still reaches the capability, with an empty id.
    Result<std::string> text(const char* name) const
    {
        auto it = j_.find(name);
        if (it == j_.end() || it->is_null()) return std::string();
        if (!it->is_string()) return Error(std::string("parse input: ") + name + " is not a string");
        return it->get<std::string>();
    }

    // Zero doubles as "not given", which is why callers replace values of zero or less with their
    // defaults. 12.0 is taken as 12; 12.5 no longer matches after the cast and fails, and so does
    // the string "12".
    Result<long long> integer(const char* name) const
    {
        auto it = j_.find(name);
        if (it == j_.end() || it->is_null()) return 0LL;
        if (it->is_number_integer()) return it->get<long long>();
        // A model sometimes writes 12.0; a whole number is taken as it is.
        if (it->is_number_float()) {
            double d = it->get<double>();
            if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
        }
        return Error(std::string("parse input: ") + name + " is not an integer");
    }

private:
    explicit Input(json j) : j_(std::move(j)) {}
    json j_;
};

ToolOutput status(std::string text) { return {json{{"status", std::move(text)}}, std::nullopt}; }

// A button flag together with PtrDown is a press, and the same flag alone is the release. Button 1
// is the left one, 2 the right and 3 the middle.
constexpr std::uint32_t PtrMove = 0x0800, PtrButton1 = 0x1000, PtrButton2 = 0x2000, PtrButton3 = 0x4000,
                        PtrDown = 0x8000, PtrWheel = 0x0200, PtrWheelNegative = 0x0100;
// One notch of a wheel (the rotation sits in the low nine bits; a negative
// turn is written as its two's complement there).
constexpr std::uint32_t WheelNotch = 0x78;

struct NamedKey {
    std::string_view name;
    std::uint32_t code;
};

// Names match exactly, so "enter" is not found. The array size must equal the number of entries: a
// spare slot would have an empty name and code 0, and an empty key would match it. Ctrl, Alt and
// Shift are also listed here so that they can be pressed alone.
constexpr std::array<NamedKey, 30> namedKeys{{
    {"Enter", 0x1C}, {"Tab", 0x0F}, {"Escape", 0x01}, {"Backspace", 0x0E}, {"Delete", 0xE053},
    {"Space", 0x39}, {"Up", 0xE048}, {"Down", 0xE050}, {"Left", 0xE04B}, {"Right", 0xE04D},
    {"Home", 0xE047}, {"End", 0xE04F}, {"PageUp", 0xE049}, {"PageDown", 0xE051}, {"Insert", 0xE052},
    {"F1", 0x3B}, {"F2", 0x3C}, {"F3", 0x3D}, {"F4", 0x3E}, {"F5", 0x3F}, {"F6", 0x40}, {"F7", 0x41},
    {"F8", 0x42}, {"F9", 0x43}, {"F10", 0x44}, {"F11", 0x57}, {"F12", 0x58},
    {"Ctrl", 0x1D}, {"Alt", 0x38}, {"Shift", 0x2A},
}};

// Names accepted before a "+" in a combination. Win and Super exist only here, not among the named
// keys.
std::optional<std::uint32_t> modifierScancode(std::string_view name)
{
    if (name == "Ctrl") return 0x1D;
    if (name == "Alt") return 0x38;
    if (name == "Shift") return 0x2A;
    if (name == "Win" || name == "Super") return 0xE05B;
    return std::nullopt;
}

} // namespace

// Tries the named keys first, then a single capital letter or digit. Lower-case letters give
// nullopt.
std::optional<std::uint32_t> keyScancode(std::string_view name)
{
    for (const auto& k : namedKeys)
        if (k.name == name) return k.code;
    if (name.size() == 1) {
        char c = name[0];
        if (c >= 'A' && c <= 'Z') {
            // Indexed by distance from 'A', so 'C' takes the third entry. Scancodes follow key
            // positions, not the alphabet, hence a table.
            static constexpr std::array<std::uint8_t, 26> letters{0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23,
                0x17, 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D,
                0x15, 0x2C};
            return letters[c - 'A'];
        }
        // The digit row runs from 1 to 9 and then 0: '1' is 0x02, '9' is 0x0A, and '0' comes after
        // it at 0x0B, so it needs a case of its own.
        if (c >= '1' && c <= '9') return static_cast<std::uint32_t>(0x02 + (c - '1'));
        if (c == '0') return 0x0B;
    }
    return std::nullopt;
}

Result<ToolOutput> ToolRouter::Dispatch(std::string_view name, std::string_view inputJSON) const
{
    // Answered before the input is parsed, so malformed input cannot fail it.
    if (name == "list_sessions") {
        json out{{"ssh", json::array()}, {"rdp", json::array()}};
        if (caps_.sessionLister) out["all"] = caps_.sessionLister();
        return ToolOutput{std::move(out), std::nullopt};
    }
    auto in = TRY(Input::parse(inputJSON));

    if (name == "terminal_write") {
        auto id = TRY(in.text("sessionId"));
        auto text = TRY(in.text("text"));
        if (!caps_.sshWriter) return Error("SSH service not available");
        // An error from the capability is passed on unchanged, so the model reads the cause
        // itself.
        if (auto st = caps_.sshWriter(id, text); !st.ok()) return st.error();
        return status("ok");
    }
    if (name == "terminal_read") {
        auto id = TRY(in.text("sessionId"));
        auto lines = TRY(in.integer("lines"));
        // A missing count arrives as 0 and becomes 50. The cap of 100000 below is applied before
        // the cast, so a huge number cannot overflow the int.
        if (lines <= 0) lines = 50;
        if (!caps_.bufferProvider) return Error("terminal buffer not available");
        auto read = caps_.bufferProvider(id)->ReadLast(static_cast<int>(std::min<long long>(lines, 100000)));
        // Taken before read is moved into the JSON, after which its size could no longer be relied
        // on.
        auto count = read.size();
        return ToolOutput{json{{"count", count}, {"lines", std::move(read)}}, std::nullopt};
    }
    if (name == "terminal_cwd") {
        auto id = TRY(in.text("sessionId"));
        if (!caps_.sshWriter) return Error("SSH service not available");
        // This only types the command; the directory appears in the session's output, which the
        // model must fetch with terminal_read.
        if (auto st = caps_.sshWriter(id, "pwd\n"); !st.ok()) return wrap("send pwd", st.error());
        return status("pwd command sent — read terminal output for result");
    }
    // Both take the same two members, so they are read once and only the capability differs.
    if (name == "sftp_list" || name == "sftp_read") {
        auto id = TRY(in.text("sessionId"));
        auto path = TRY(in.text("path"));
        if (name == "sftp_list") {
            if (!caps_.sftpLister) return Error("SFTP service not available");
            auto entries = TRY(caps_.sftpLister(id, path));
            return ToolOutput{json(entries), std::nullopt};
        }
        if (!caps_.sftpReader) return Error("SFTP service not available");
        auto content = TRY(caps_.sftpReader(id, path));
        return ToolOutput{json{{"content", std::move(content)}}, std::nullopt};
    }
    if (name == "sftp_write") {
        auto id = TRY(in.text("sessionId"));
        auto path = TRY(in.text("path"));
        auto content = TRY(in.text("content"));
        if (!caps_.sftpWriter) return Error("SFTP service not available");
        if (auto st = caps_.sftpWriter(id, path, content); !st.ok()) return st.error();
        return status("ok");
    }
    if (name == "rdp_screenshot") {
        auto id = TRY(in.text("sessionId"));
        return screenshot(id);
    }
    // All members are read for all four tools. Those a tool does not use may be missing, but a
    // wrong type still fails the call: rdp_move with "clicks": "3" is refused.
    if (name == "rdp_click" || name == "rdp_doubleclick" || name == "rdp_move" || name == "rdp_scroll") {
        auto id = TRY(in.text("sessionId"));
        auto x = TRY(in.integer("x"));
        auto y = TRY(in.integer("y"));
        auto button = TRY(in.text("button"));
        auto direction = TRY(in.text("direction"));
        auto clicks = TRY(in.integer("clicks"));
        if (!caps_.rdpMouseSender) return Error("RDP service not available");
        // Needs a current frame to know the desktop size, so without one the call ends before any
        // mouse event is sent.
        auto at = TRY(toDesktopPoint(id, static_cast<int>(x), static_cast<int>(y)));
        auto send = [&](std::uint32_t flags) { return caps_.rdpMouseSender(id, at.x, at.y, flags); };
        std::vector<std::uint32_t> events;
        if (name == "rdp_click") {
            // A missing or unrecognized button counts as the left one.
            std::uint32_t b = button == "right" ? PtrButton2 : button == "middle" ? PtrButton3 : PtrButton1;
            events = {b | PtrDown, b};
        } else if (name == "rdp_doubleclick") {
            // Two full press and release pairs, sent back to back at the same point.
            events = {PtrButton1 | PtrDown, PtrButton1, PtrButton1 | PtrDown, PtrButton1};
        } else if (name == "rdp_move") {
            events = {PtrMove};
        } else {
            // A missing count becomes 3, and the cap below keeps one call to at most 50 wheel
            // events.
            if (clicks <= 0) clicks = 3;
            clicks = std::min<long long>(clicks, 50);
            // Down turns the wheel toward the user (a negative rotation).
            std::uint32_t flags = direction == "down" ? (PtrWheel | PtrWheelNegative | ((0x200 - WheelNotch) & 0xFF))
                                                      : (PtrWheel | WheelNotch);
            // flags is now 0x0388 for "down": 0x200 - 0x78 = 0x188, whose low byte 0x88 joins the
            // sign bit 0x0100 and the wheel bit 0x0200. Any other direction, or none, gives 0x0278
            // and turns the wheel up.
            events.push_back(PtrMove); // the wheel turns under the pointer
            events.insert(events.end(), static_cast<std::size_t>(clicks), flags);
        }
        // Events go out in order, and the first failure ends the call; those already sent have
        // taken effect.
        for (auto flags : events)
            if (auto st = send(flags); !st.ok()) return st.error();
        return status("ok");
    }
    if (name == "rdp_type") {
        auto id = TRY(in.text("sessionId"));
        auto text = TRY(in.text("text"));
        if (!caps_.rdpClipboardSender) return Error("RDP service not available");
        // The clipboard must hold the text before the paste keys below are sent, or the desktop
        // would paste its earlier content.
        if (auto st = caps_.rdpClipboardSender(id, text); !st.ok()) return st.error();
        if (!caps_.rdpKeySender) return Error("RDP key service not available");
        // Ctrl down, V down, V up, Ctrl up, with the codes that keyScancode gives for these keys.
        const std::pair<std::uint32_t, bool> keys[] = {{0x1D, true}, {0x2F, true}, {0x2F, false}, {0x1D, false}};
        for (auto [code, down] : keys)
            if (auto st = caps_.rdpKeySender(id, code, down); !st.ok()) return st.error();
        return status("ok");
    }
    if (name == "rdp_keypress") {
        auto id = TRY(in.text("sessionId"));
        auto key = TRY(in.text("key"));
        // "Ctrl+Shift+T": modifiers held in order, the key pressed, all let go
        // in reverse.
        std::vector<std::uint32_t> held;
        std::string_view rest = key;
        // Takes one modifier off the front per turn. "Ctrl+Shift+T" leaves 0x1D and 0x2A in held
        // and "T" in rest. A "+" at the very end is not a separator: it stays in rest, which then
        // fails as an unknown key. All names are resolved before the first key is sent, so a
        // misspelt one presses nothing.
        while (true) {
            auto plus = rest.find('+');
            if (plus == std::string_view::npos || plus + 1 >= rest.size()) break;
            auto mod = modifierScancode(rest.substr(0, plus));
            if (!mod) return Error("unknown key: " + key);
            held.push_back(*mod);
            rest.remove_prefix(plus + 1);
        }
        auto code = keyScancode(rest);
        // Lets a combination end in a modifier that keyScancode does not know, as in "Ctrl+Win".
        if (!code && !held.empty()) code = modifierScancode(rest);
        if (!code) return Error("unknown key: " + key);
        if (!caps_.rdpKeySender) return Error("RDP key service not available");
        for (auto m : held)
            if (auto st = caps_.rdpKeySender(id, m, true); !st.ok()) return st.error();
        // The outcome is kept, not returned at once, so that the modifiers are released before an
        // error is reported. The key's own release is sent only if its press succeeded.
        Status pressed = caps_.rdpKeySender(id, *code, true);
        if (pressed.ok()) pressed = caps_.rdpKeySender(id, *code, false);
        // Modifiers are let go even when the key failed, so none stays down.
        for (auto it = held.rbegin(); it != held.rend(); ++it) (void)caps_.rdpKeySender(id, *it, false);
        if (!pressed.ok()) return pressed.error();
        return status("ok");
    }
    if (name == "connect_ssh") {
        auto connectionID = TRY(in.integer("connectionId"));
        if (!caps_.sshConnector) return Error("SSH service not available");
        // The new session's ID goes back to the model, which needs it as sessionId in later calls.
        auto sessionID = TRY(caps_.sshConnector(connectionID));
        return ToolOutput{json{{"status", "connected"}, {"sessionId", sessionID}}, std::nullopt};
    }
    if (name == "disconnect") {
        auto id = TRY(in.text("sessionId"));
        if (!caps_.disconnecter) return Error("session " + id + " not found in SSH or RDP");
        auto protocol = caps_.disconnecter(id);
        // Any failure gives the same message as a missing disconnecter; the capability's own error
        // is not passed on.
        if (!protocol.ok()) return Error("session " + id + " not found in SSH or RDP");
        return ToolOutput{json{{"status", "disconnected"}, {"protocol", *protocol}}, std::nullopt};
    }
    // Reached only after the input has been parsed, so an unknown name with malformed input
    // reports the parse error instead.
    return Error("unknown tool: " + std::string(name));
}

// Returns the desktop size first and the scaled picture size second. Both come from one frame, so
// they belong together even if the desktop is resized between calls.
Result<std::pair<ScaledSize, ScaledSize>> ToolRouter::desktopAndPicture(const std::string& sessionID) const
{
    if (!caps_.rdpFrameGetter) return Error("RDP service not available");
    auto frame = TRY(caps_.rdpFrameGetter(sessionID));
    ScaledSize desktop{frame.width, frame.height};
    return std::make_pair(desktop, scaledSize(frame.width, frame.height, ScreenshotMaxWidth, ScreenshotMaxHeight));
}

// Fails when no frame can be had, since without its size the point cannot be mapped.
Result<Point> ToolRouter::toDesktopPoint(const std::string& sessionID, int x, int y) const
{
    auto sizes = TRY(desktopAndPicture(sessionID));
    return toDesktop(Point{x, y}, sizes.second, sizes.first.width, sizes.first.height);
}

// Fetches the frame once, so the image and the sizes reported with it describe the same moment.
// width and height are the desktop's, imageWidth and imageHeight the picture's.
Result<ToolOutput> ToolRouter::screenshot(const std::string& sessionID) const
{
    if (!caps_.rdpFrameGetter) return Error("RDP service not available");
    auto frame = TRY(caps_.rdpFrameGetter(sessionID));
    auto jpeg = EncodeScreenshot(frame.rgba, frame.width, frame.height, ScreenshotMaxWidth, ScreenshotMaxHeight,
        ScreenshotQuality);
    if (!jpeg.ok()) return wrap("encode screenshot", jpeg.error());
    auto picture = scaledSize(frame.width, frame.height, ScreenshotMaxWidth, ScreenshotMaxHeight);
    json value{{"width", frame.width}, {"height", frame.height}, {"imageWidth", picture.width},
        {"imageHeight", picture.height},
        {"coordinates", "Give x and y of clicks, moves and scrolls in the image's pixels; they are mapped to the "
                        "desktop."}};
    return ToolOutput{std::move(value), std::move(jpeg).value()};
}

// x and y are picture pixels, as in a click call. They are mapped the way toDesktopPoint does it,
// so the marker is placed at the point where such a click would go.
Result<std::vector<std::uint8_t>> ToolRouter::markedScreenshot(const std::string& sessionID, int x, int y) const
{
    if (!caps_.rdpFrameGetter) return Error("RDP service not available");
    auto frame = TRY(caps_.rdpFrameGetter(sessionID));
    auto picture = scaledSize(frame.width, frame.height, ScreenshotMaxWidth, ScreenshotMaxHeight);
    auto at = toDesktop(Point{x, y}, picture, frame.width, frame.height);
    return EncodeWithMarker(frame.rgba, frame.width, frame.height, at, ScreenshotMaxWidth, ScreenshotMaxHeight,
        ScreenshotQuality);
}

} // namespace tarnel::ai

#pragma once
// Carries out one tool call chosen by the model: decodes its input, calls the
// session services through the narrow capabilities below, and returns a value
// the agent loop sends back (plus a picture for screenshots). Whether a call
// may run at all is decided before it gets here (approvals.h).

#include "ai/screenshot.h"
#include "ai/terminal_buffer.h"
#include "base/error.h"
#include "sftp/file_entry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::ai {

// A remote desktop's picture as it is now: RGBA rows, top to bottom.
struct DesktopFrame {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

// What the tools may use. A capability left empty makes its tools fail with
// the service's "not available" message.
struct ToolCapabilities {
    std::function<Status(const std::string& sessionID, const std::string& text)> sshWriter;
    std::function<Result<std::vector<sftp::FileEntry>>(const std::string& sessionID, const std::string& path)> sftpLister;
    std::function<Result<std::string>(const std::string& sessionID, const std::string& path)> sftpReader;
    std::function<Status(const std::string& sessionID, const std::string& path, const std::string& content)> sftpWriter;
    std::function<Result<DesktopFrame>(const std::string& sessionID)> rdpFrameGetter;
    std::function<Status(const std::string& sessionID, int x, int y, std::uint32_t flags)> rdpMouseSender;
    std::function<Status(const std::string& sessionID, std::uint32_t scancode, bool down)> rdpKeySender;
    std::function<Status(const std::string& sessionID, const std::string& text)> rdpClipboardSender;
    // The open sessions as the registry describes them (JSON records).
    std::function<nlohmann::json()> sessionLister;
    std::function<std::shared_ptr<TerminalBuffer>(const std::string& sessionID)> bufferProvider;
    // Opens a saved SSH connection through the window's own connect flow;
    // returns the new session's id.
    std::function<Result<std::string>(std::int64_t connectionID)> sshConnector;
    // Ends a session through the one session lifecycle; returns its protocol.
    std::function<Result<std::string>(const std::string& sessionID)> disconnecter;
};

// What a tool call gave back: a JSON value for the model, and for a
// screenshot the JPEG picture, which travels as an image block.
struct ToolOutput {
    nlohmann::json value;
    std::optional<std::vector<std::uint8_t>> jpeg;
};

// The largest picture sent to the model, and its JPEG quality.
constexpr int ScreenshotMaxWidth = 1280;
constexpr int ScreenshotMaxHeight = 720;
constexpr int ScreenshotQuality = 75;

class ToolRouter {
public:
    explicit ToolRouter(ToolCapabilities caps) : caps_(std::move(caps)) {}

    // Runs the tool with that exact name. Unknown names fail with
    // "unknown tool: %s"; bad input with "parse input: %w".
    Result<ToolOutput> Dispatch(std::string_view name, std::string_view inputJSON) const;

    // The desktop's size and the size of the picture the model is shown, so
    // the model's coordinates (in the picture) can be mapped back.
    Result<std::pair<ScaledSize, ScaledSize>> desktopAndPicture(const std::string& sessionID) const;
    // A picture of the desktop with a mark where a click would land, for the
    // user who approves it; the point is in the model's picture space.
    Result<std::vector<std::uint8_t>> markedScreenshot(const std::string& sessionID, int x, int y) const;

private:
    Result<ToolOutput> screenshot(const std::string& sessionID) const;
    Result<Point> toDesktopPoint(const std::string& sessionID, int x, int y) const;

    ToolCapabilities caps_;
};

// The PC set-1 scancode of a key name the model may press, or nothing.
std::optional<std::uint32_t> keyScancode(std::string_view name);

} // namespace tarnel::ai

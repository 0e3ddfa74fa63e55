#pragma once
// The records and the back-end interface shared by the RDP service, its
// FreeRDP back end and the facade.

#include "base/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnel::rdp {

struct RDPConfig {
    std::string Hostname;
    int Port = 0;
    std::string Username;
    std::string Password; // never written to JSON
    std::string Domain;
    int Width = 0;
    int Height = 0;
    int ColorDepth = 0;
    std::string Security; // "nla", "tls" or "rdp"
};

// How a connection is protected. Legacy RDP security (no TLS, no
// certificate, nothing to pin) only when asked for by that name.
enum class SecurityMode { Nla, Tls, Rdp };
// "nla" (or nothing), "tls" or "rdp"; anything else is refused rather than
// guessed at.
Result<SecurityMode> securityMode(const std::string& security);
// The security a saved connection asks for: "security" in its options (a
// JSON object as text); empty when it names none.
Result<std::string> securityOption(const std::string& options);
// The Windows domain a saved connection logs in to: "domain" in its options;
// empty when it names none (the credential's domain applies then).
Result<std::string> domainOption(const std::string& options);

// The largest desktop side accepted: 8192 x 8192 at 4 bytes a pixel is
// 256 MiB, and the picture is held three times over.
constexpr long long MaxDesktopSide = 8192;
// Why a desktop of w x h pixels is refused, as the user reads it; empty
// when it is accepted.
std::string desktopSizeRefusal(long long w, long long h);

void to_json(nlohmann::json& j, const RDPConfig& c);
void from_json(const nlohmann::json& j, RDPConfig& c);

// Fills in what the caller left at zero or empty: 3389, 1920 x 1080, 32 bits, "nla".
RDPConfig withDefaults(RDPConfig c);

class PixelBuffer;

// What a back end tells its owner about a session it runs.
struct BackendEvents {
    // Text the server put on its clipboard.
    std::function<void(const std::string& text)> clipboard;
    // The connection ended without Disconnect (server gone, network cut).
    std::function<void(const std::string& reason)> closed;
};

class RDPBackend {
public:
    virtual ~RDPBackend() = default;
    virtual Status Connect(const RDPConfig& config) = 0;
    virtual Status Disconnect() = 0;
    virtual Result<std::vector<std::uint8_t>> GetFrame() = 0;
    virtual bool IsConnected() = 0;
    virtual Status SendClipboard(const std::string& text) = 0;
    virtual Status SendKeyEvent(std::uint32_t scancode, bool pressed) = 0;
    virtual Status SendMouseEvent(int x, int y, std::uint32_t flags) = 0;
    // Whether anyone looks at the desktop: a hidden one asks the server to
    // stop sending pictures until it is shown again.
    virtual Status SetVisible(bool) { return ok(); }
    // Whether the server's clipboard is read: only while the user syncs it.
    virtual void SetClipboardSync(bool) {}
    // Asks the server for a desktop of this size (the tab's), through the
    // display control channel; fails when the server offers none, and the
    // view then scales the desktop it has.
    virtual Status Resize(int, int) { return Error("the server cannot change the desktop's size"); }

    // The frame the back end renders into; lives as long as the back end.
    virtual std::shared_ptr<PixelBuffer> Buffer() = 0;
    // Set before Connect; called from the back end's own threads.
    virtual void SetEvents(BackendEvents events) = 0;
};

using BackendFactory = std::function<std::unique_ptr<RDPBackend>()>;

struct RDPSession {
    std::string ID;
    RDPConfig Config;
    std::shared_ptr<RDPBackend> Backend;
    std::int64_t ConnID = 0;
    std::string Connected; // RFC 3339, UTC
};

void to_json(nlohmann::json& j, const RDPSession& s);

} // namespace tarnel::rdp

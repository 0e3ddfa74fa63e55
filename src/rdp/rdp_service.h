#pragma once
// The open remote-desktop sessions, keyed by session id. Each owns one
// back end; the service hands frames, input and disconnects through to it.

#include "base/error.h"
#include "base/mutex.h"
#include "rdp/frame_updates.h"
#include "rdp/rdp_types.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarnel::rdp {

using ClipboardHandler = std::function<void(const std::string& sessionID, const std::string& text)>;
// Told once per session when it ends, whatever the cause: the server went
// away, or Disconnect (reason "disconnected").
using ClosedHandler = std::function<void(const std::string& sessionID, const std::string& reason)>;

class RDPService {
public:
    explicit RDPService(BackendFactory factory, ClipboardHandler clipboard = {}, ClosedHandler closed = {});
    ~RDPService();

    Result<std::string> Connect(RDPConfig config, std::int64_t connectionID);
    Status Disconnect(const std::string& sessionID);
    Result<std::vector<std::uint8_t>> GetFrame(const std::string& sessionID);
    Result<RDPSession> GetSessionInfo(const std::string& sessionID);
    bool IsConnected(const std::string& sessionID);
    std::vector<RDPSession> ListSessions();
    Status SendMouse(const std::string& sessionID, int x, int y, std::uint32_t flags);
    Status SendKey(const std::string& sessionID, std::uint32_t scancode, bool pressed);
    Status SendClipboard(const std::string& sessionID, const std::string& text);
    Status SetVisible(const std::string& sessionID, bool visible);
    // A desktop of the tab's size, on a server with display control.
    Status Resize(const std::string& sessionID, int width, int height);
    // Whether the server's clipboard is read for the page.
    Status SetClipboardSync(const std::string& sessionID, bool on);

    // What changed in the session's frame since the update it last served.
    Result<FrameUpdate> GetFrameUpdate(const std::string& sessionID, std::uint64_t sinceSeq, int waitMs);

private:
    struct Entry {
        RDPSession session;
        std::shared_ptr<FrameUpdater> updater;
        // Set by whoever reports the end first: the back end or Disconnect.
        std::shared_ptr<std::atomic<bool>> endClaimed;
    };
    Result<std::shared_ptr<const Entry>> lookup(const std::string& sessionID) const;

    BackendFactory factory_;
    ClipboardHandler clipboard_;
    ClosedHandler closed_;

    // The map only: never held while a back end connects, renders or sends.
    mutable SharedMutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> sessions_ GUARDED_BY(mu_);
};

} // namespace tarnel::rdp

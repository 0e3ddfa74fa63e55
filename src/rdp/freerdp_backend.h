#pragma once
// The RDP back end over FreeRDP 3: one FreeRDP instance per connection,
// rendered by FreeRDP's software GDI, with one event-loop thread per session
// that waits on FreeRDP's own event handles.
//
// Locks, in the order they are taken: lifeMu_ (Connect and Disconnect),
// mu_ (the connection), then the clipboard channel's and the pixel buffer's,
// never the other way round; failMu_ is a leaf, taken from any of them.
// FreeRDP calls back under mu_ (inside
// freerdp_connect, freerdp_check_event_handles or freerdp_disconnect), except
// the clipboard channel, which locks for itself.

#include "base/mutex.h"
#include "rdp/clipboard_channel.h"
#include "rdp/freerdp_library.h"
#include "rdp/pixel_buffer.h"
#include "rdp/rdp_types.h"

#include <freerdp/client/disp.h>
#include <freerdp/event.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::rdp {

// The server's certificate as the trust dialogs show it.
struct ServerCertificate {
    std::string fingerprint; // SHA-256 of the DER encoding, "ab:cd:.."
    std::string subject;
    std::string issuer;
    std::string validFrom;
    std::string validUntil;
};

// Decides on the server's certificate, for the host and port as configured.
// A failure refuses it.
using CertificateCheck = std::function<Status(const std::string& host, int port, const ServerCertificate& certificate)>;

struct FreeRDPOptions {
    LibraryNames libraries;
    CertificateCheck certificateCheck;
    // The shortest time between two frames handed to the buffer.
    std::chrono::milliseconds framePace{16};
};

class FreeRDPBackend final : public RDPBackend {
public:
    explicit FreeRDPBackend(FreeRDPOptions options);
    ~FreeRDPBackend() override;

    Status Connect(const RDPConfig& config) override EXCLUDES(lifeMu_, mu_);
    Status Disconnect() override EXCLUDES(lifeMu_, mu_);
    Result<std::vector<std::uint8_t>> GetFrame() override;
    bool IsConnected() override EXCLUDES(mu_);
    Status SendClipboard(const std::string& text) override EXCLUDES(mu_);
    Status SendKeyEvent(std::uint32_t scancode, bool pressed) override EXCLUDES(mu_);
    Status SendMouseEvent(int x, int y, std::uint32_t flags) override EXCLUDES(mu_);
    Status SetVisible(bool visible) override EXCLUDES(mu_);
    Status Resize(int width, int height) override EXCLUDES(mu_);
    void SetClipboardSync(bool on) override { clipboard_.SetSync(on); }
    std::shared_ptr<PixelBuffer> Buffer() override { return buffer_; }
    void SetEvents(BackendEvents events) override EXCLUDES(mu_);

    // Frames handed to the buffer so far (for the benchmarks).
    std::uint64_t framesPublished() const { return published_.load(std::memory_order_relaxed); }

private:
    friend struct FreeRDPCallbacks;

    // FreeRDP's callbacks, reached through the instance's context.
    BOOL onPreConnect(freerdp* instance) REQUIRES(mu_);
    BOOL onLoadChannels(freerdp* instance) REQUIRES(mu_);
    BOOL onPostConnect(freerdp* instance) REQUIRES(mu_);
    BOOL onEndPaint(rdpContext* ctx) REQUIRES(mu_);
    BOOL onDesktopResize(rdpContext* ctx) REQUIRES(mu_);
    int onVerifyCertificate(const BYTE* data, size_t length) REQUIRES(mu_);
    void onChannelConnected(rdpContext* ctx, const ChannelConnectedEventArgs* e) REQUIRES(mu_);
    void onChannelDisconnected(rdpContext* ctx, const ChannelDisconnectedEventArgs* e) REQUIRES(mu_);
    void onDisplayControlCaps(UINT32 maxMonitors, UINT32 areaFactorA, UINT32 areaFactorB) REQUIRES(mu_);

    // A desktop size setting as FreeRDP has it now; 0 when unknown.
    UINT32 desktopSetting(rdpContext* ctx, const char* name) REQUIRES(mu_);
    // Ends the session (and says why) when the server's size is refused.
    bool acceptDesktopSize(rdpContext* ctx) REQUIRES(mu_);
    rdpContext* context() const REQUIRES(mu_) { return instance_ ? instance_->context : nullptr; }
    Status writeSettings(const RDPConfig& c) REQUIRES(mu_);
    Status setBoolSetting(const char* name, bool v) REQUIRES(mu_); // looked up by name
    std::string lastError() const REQUIRES(mu_);
    // Undoes a Connect that went wrong halfway.
    Status abandonConnect(Error e) REQUIRES(mu_);
    void eventLoop() EXCLUDES(mu_);
    // The loop's turns; returns why the connection ended.
    std::string runLoop(const FreeRDPLibrary* lib, HANDLE wake) EXCLUDES(mu_);
    // Ends this session, for a reason the user reads: a callback failed,
    // or the server asked for what is refused. The first reason stands.
    void fail(const std::string& reason) EXCLUDES(failMu_);
    std::string failure() const EXCLUDES(failMu_);
    void publish() REQUIRES(mu_);
    // Everything after freerdp_new, in reverse; the loop is not running.
    void teardown() REQUIRES(mu_);

    // Set at construction, never changed.
    const FreeRDPOptions options_;
    const std::shared_ptr<PixelBuffer> buffer_; // locks itself

    // Serialises Connect and Disconnect, so one thread at a time starts and
    // joins the loop. Never taken by the loop, which Disconnect waits for.
    Mutex lifeMu_ ACQUIRED_BEFORE(mu_);
    std::thread loop_ GUARDED_BY(lifeMu_);

    Mutex mu_;
    std::shared_ptr<const FreeRDPLibrary> lib_ GUARDED_BY(mu_);
    FreeRDPInstance instance_ GUARDED_BY(mu_);
    WinPREvent wake_ GUARDED_BY(mu_); // set only to stop the loop
    std::function<void(const std::string& reason)> closed_ GUARDED_BY(mu_);
    bool connected_ GUARDED_BY(mu_) = false;
    bool ended_ GUARDED_BY(mu_) = false; // the connection ended by itself
    bool gdiReady_ GUARDED_BY(mu_) = false;
    bool graphicsPipeline_ GUARDED_BY(mu_) = false; // offered to the server
    // The display control channel, from when it opens until it closes.
    DispClientContext* displayControl_ GUARDED_BY(mu_) = nullptr;
    // The largest desktop area the server takes; 0 until its caps came.
    std::uint64_t displayArea_ GUARDED_BY(mu_) = 0;
    RDPConfig config_ GUARDED_BY(mu_);              // without the password
    std::string certError_ GUARDED_BY(mu_);
    pEndPaint gdiEndPaint_ GUARDED_BY(mu_) = nullptr;
    std::vector<Rect> pending_ GUARDED_BY(mu_); // painted, not yet published
    std::chrono::steady_clock::time_point lastPublish_ GUARDED_BY(mu_);

    // Written under mu_; the loop reads it between turns without the lock.
    std::atomic<bool> stop_{false};
    // Read by the benchmarks without any lock.
    std::atomic<std::uint64_t> published_{0};

    // A leaf: set from any of the session's threads, with or without mu_.
    mutable Mutex failMu_;
    bool failed_ GUARDED_BY(failMu_) = false;
    std::string failure_ GUARDED_BY(failMu_);

    // Locks for itself; FreeRDP calls it on the channel's thread.
    ClipboardChannel clipboard_;
};

} // namespace tarnel::rdp

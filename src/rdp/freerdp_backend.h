#pragma once
// The RDP back end over FreeRDP 3: one FreeRDP instance per connection,
// rendered by FreeRDP's software GDI straight into RGBA, with one event-loop
// thread per session that waits on FreeRDP's own event handles.
//
// Locks: mu_ serialises connect, teardown, input and each turn of the event
// loop; it is taken before the instance registry's lock, the frame buffer's
// lock and clipMu_, never after them.

#include "rdp/freerdp_library.h"
#include "rdp/pixel_buffer.h"
#include "rdp/rdp_types.h"

#include <freerdp/client/cliprdr.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::rdp {

// Decides on the server's certificate: host and port as configured, and the
// SHA-256 fingerprint of the certificate ("ab:cd:.."). A failure refuses it.
using CertificateCheck = std::function<Status(const std::string& host, int port, const std::string& fingerprint)>;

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

    Status Connect(const RDPConfig& config) override;
    Status Disconnect() override;
    Result<std::vector<std::uint8_t>> GetFrame() override;
    bool IsConnected() override;
    Status SendClipboard(const std::string& text) override;
    Status SendKeyEvent(std::uint32_t scancode, bool pressed) override;
    Status SendMouseEvent(int x, int y, std::uint32_t flags) override;
    Status SetVisible(bool visible) override;
    std::shared_ptr<PixelBuffer> Buffer() override { return buffer_; }
    void SetEvents(BackendEvents events) override { events_ = std::move(events); }

    // Frames handed to the buffer so far (for the benchmarks).
    std::uint64_t framesPublished() const { return published_.load(std::memory_order_relaxed); }

private:
    friend struct FreeRDPCallbacks;

    Status writeSettings(const RDPConfig& c);
    Status setBoolSetting(const char* name, bool v); // on settings_, looked up by name
    std::string lastError() const;
    void eventLoop();
    void publishLocked();
    void teardownLocked();
    // Clipboard channel (its callbacks run on the channel's thread).
    void attachClipboard(CliprdrClientContext* cliprdr);
    UINT announceClipboardLocked(); // clipMu_ held

    FreeRDPOptions options_;
    std::shared_ptr<const FreeRDPLibrary> lib_;
    std::shared_ptr<PixelBuffer> buffer_;
    BackendEvents events_;

    std::mutex mu_;
    freerdp* instance_ = nullptr; // guarded by mu_ (and owned by this back end)
    rdpContext* context_ = nullptr;
    rdpSettings* settings_ = nullptr;
    rdpInput* input_ = nullptr;
    bool connected_ = false;
    bool gdiReady_ = false;
    bool graphicsPipeline_ = false; // offered to the server
    RDPConfig config_; // without the password
    std::string certError_;
    pEndPaint gdiEndPaint_ = nullptr;
    std::vector<Rect> pending_; // painted, not yet published
    std::chrono::steady_clock::time_point lastPublish_{};

    std::thread loop_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false}; // the connection ended by itself
    HANDLE wake_ = nullptr;
    std::atomic<std::uint64_t> published_{0};

    std::mutex clipMu_;
    CliprdrClientContext* cliprdr_ = nullptr; // guarded by clipMu_
    bool clipReady_ = false;
    std::vector<std::uint8_t> clipText_; // what we offer the server, CF_UNICODETEXT
    bool clipOffered_ = false;
};

} // namespace tarnel::rdp

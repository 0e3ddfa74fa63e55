#pragma once
// The clipboard virtual channel of one RDP connection: plain text both ways,
// as CF_UNICODETEXT. FreeRDP calls it on the channel's own thread; the back
// end attaches it when the channel connects and detaches it before the
// channel goes.
//
// Lock: mu_ is a leaf. The back end may hold its own lock while calling in;
// nothing here calls out to FreeRDP's connection or the receiver with mu_
// held, except the channel's own send procedures, which only queue.

#include "base/error.h"
#include "base/mutex.h"

#include <freerdp/client/cliprdr.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnel::rdp {

class ClipboardChannel {
public:
    using Receiver = std::function<void(const std::string& text)>;
    // Told why, when a callback from FreeRDP failed; the session then ends.
    using Failure = std::function<void(const std::string& reason)>;

    // The most clipboard data taken from the server, as it comes (UTF-16):
    // a larger offer is dropped before anything is made of it.
    static constexpr std::size_t MaxServerData = 16u << 20;

    explicit ClipboardChannel(Failure onFailure = {}) : onFailure_(std::move(onFailure)) {}
    ClipboardChannel(const ClipboardChannel&) = delete;
    ClipboardChannel& operator=(const ClipboardChannel&) = delete;

    // Where text the server put on its clipboard goes.
    void SetReceiver(Receiver receiver) EXCLUDES(mu_);

    // Takes over the callbacks of a channel that just connected.
    void Attach(CliprdrClientContext* cliprdr) EXCLUDES(mu_);
    // Nothing goes out on the channel any more; the offered text is kept.
    void Detach() EXCLUDES(mu_);

    // Whether the server's text is asked for and handed on: only while the
    // user syncs the clipboard. Switched on, the server's current text is
    // asked for at once.
    void SetSync(bool on) EXCLUDES(mu_);

    // Offers text to the server. Kept even when the channel is not ready
    // yet, and announced once it is.
    Status Offer(const std::string& text) EXCLUDES(mu_);

private:
    static ClipboardChannel* of(CliprdrClientContext* c);
    static UINT monitorReady(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY* ready);
    static UINT serverCapabilities(CliprdrClientContext* c, const CLIPRDR_CAPABILITIES* caps);
    static UINT serverFormatList(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list);
    static UINT serverFormatListResponse(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST_RESPONSE* response);
    static UINT serverFormatDataRequest(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request);
    static UINT serverFormatDataResponse(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response);

    // Runs a FreeRDP callback for the channel behind c, guarded: what it
    // throws fails the call and ends the session.
    template <typename Handler>
    static UINT guarded(CliprdrClientContext* c, const char* where, Handler&& handler) noexcept;

    UINT onMonitorReady(CliprdrClientContext* c) EXCLUDES(mu_);
    UINT onFormatList(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) EXCLUDES(mu_);
    UINT onFormatDataRequest(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request) EXCLUDES(mu_);
    UINT onFormatDataResponse(const CLIPRDR_FORMAT_DATA_RESPONSE* response) EXCLUDES(mu_);
    // Tells the server what the clipboard holds now: the text, or nothing.
    UINT announce() REQUIRES(mu_);
    // Asks the server for its text.
    UINT request() REQUIRES(mu_);

    const Failure onFailure_;

    Mutex mu_;
    CliprdrClientContext* cliprdr_ GUARDED_BY(mu_) = nullptr; // null once detached
    bool ready_ GUARDED_BY(mu_) = false;                        // capabilities exchanged
    std::vector<std::uint8_t> text_ GUARDED_BY(mu_);            // what we offer, CF_UNICODETEXT
    Receiver receiver_ GUARDED_BY(mu_);                         // called without mu_, from a copy
    bool sync_ GUARDED_BY(mu_) = false;                         // the server's text is wanted
    bool serverHasText_ GUARDED_BY(mu_) = false;                // its last list offered text
};

} // namespace tarnel::rdp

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

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnel::rdp {

class ClipboardChannel {
public:
    using Receiver = std::function<void(const std::string& text)>;

    ClipboardChannel() = default;
    ClipboardChannel(const ClipboardChannel&) = delete;
    ClipboardChannel& operator=(const ClipboardChannel&) = delete;

    // Where text the server put on its clipboard goes.
    void SetReceiver(Receiver receiver) EXCLUDES(mu_);

    // Takes over the callbacks of a channel that just connected.
    void Attach(CliprdrClientContext* cliprdr) EXCLUDES(mu_);
    // Nothing goes out on the channel any more; the offered text is kept.
    void Detach() EXCLUDES(mu_);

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

    UINT onMonitorReady(CliprdrClientContext* c) EXCLUDES(mu_);
    UINT onFormatDataRequest(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request) EXCLUDES(mu_);
    UINT onFormatDataResponse(const CLIPRDR_FORMAT_DATA_RESPONSE* response) EXCLUDES(mu_);
    // Tells the server what the clipboard holds now: the text, or nothing.
    UINT announce() REQUIRES(mu_);

    Mutex mu_;
    CliprdrClientContext* cliprdr_ GUARDED_BY(mu_) = nullptr; // null once detached
    bool ready_ GUARDED_BY(mu_) = false;                        // capabilities exchanged
    std::vector<std::uint8_t> text_ GUARDED_BY(mu_);            // what we offer, CF_UNICODETEXT
    Receiver receiver_ GUARDED_BY(mu_);                         // called without mu_, from a copy
};

} // namespace tarnel::rdp

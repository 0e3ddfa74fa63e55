/*
 * Carries clipboard text both ways between the program and an RDP server over FreeRDP's clipboard
 * channel. Outgoing text is stored and announced by Offer, and its bytes go out only when the
 * server asks for them. Incoming text starts with the server's format list, is requested while
 * sync is on, and reaches the receiver once converted. FreeRDP calls the static callbacks, which
 * find the object through the context and do their work inside guarded. mu_ covers the state
 * shared between these calls and the public methods.
 */
#include "rdp/clipboard_channel.h"

#include "base/log.h"
#include "rdp/callback_guard.h"
#include "rdp/clipboard_text.h"

#include <freerdp/channels/cliprdr.h>

#include <utility>

namespace tarnel::rdp {

void ClipboardChannel::SetReceiver(Receiver receiver)
{
    MutexLock lock(mu_);
    receiver_ = std::move(receiver);
}

void ClipboardChannel::Attach(CliprdrClientContext* c)
{
    if (!c) return;
    // The callbacks are plain functions without an object, so custom is their only way back to
    // this one.
    c->custom = this;
    c->MonitorReady = &monitorReady;
    c->ServerCapabilities = &serverCapabilities;
    c->ServerFormatList = &serverFormatList;
    c->ServerFormatListResponse = &serverFormatListResponse;
    c->ServerFormatDataRequest = &serverFormatDataRequest;
    c->ServerFormatDataResponse = &serverFormatDataResponse;
    MutexLock lock(mu_);
    cliprdr_ = c;
}

// Runs a handler so that nothing it throws reaches FreeRDP. The handler receives null when the
// context has no object and must cope with that.
template <typename Handler>
UINT ClipboardChannel::guarded(CliprdrClientContext* c, const char* where, Handler&& handler) noexcept
{
    auto* self = of(c);
    // An error code fails the channel, and with it the connection.
    return guardCallback(where, static_cast<UINT>(CHANNEL_RC_NO_MEMORY),
        [self](const std::string& why) {
            if (self && self->onFailure_) self->onFailure_(why);
        },
        [&] { return handler(self); });
}

void ClipboardChannel::SetSync(bool on)
{
    MutexLock lock(mu_);
    if (on == sync_) return;
    sync_ = on;
    // Text the server announced while sync was off was noted but not fetched, so it is asked for
    // now instead of waiting for the next format list.
    if (on && serverHasText_) (void)request();
}

// Without a context, announce and request do nothing. The offered text, the sync setting and the
// receiver are kept, so after another Attach the text is announced once the channel is ready.
void ClipboardChannel::Detach()
{
    MutexLock lock(mu_);
    cliprdr_ = nullptr;
    ready_ = false;
    serverHasText_ = false;
}

Status ClipboardChannel::Offer(const std::string& text)
{
    MutexLock lock(mu_);
    // Stored before the channel is checked: text offered too early returns an error here, yet
    // onMonitorReady still announces it later.
    text_ = toClipboardUnicode(text);
    if (!cliprdr_ || !ready_) return Error("the server offers no clipboard channel");
    if (UINT rc = announce(); rc != CHANNEL_RC_OK)
        return Error("clipboard: format list not sent (" + std::to_string(rc) + ")");
    return ok();
}

// Both callers hold mu_. Only the format is sent, not the text, and an empty text_ sends a list of
// no formats, which tells the server there is nothing to paste.
UINT ClipboardChannel::announce()
{
    if (!cliprdr_ || !ready_) return CHANNEL_RC_OK;
    CLIPRDR_FORMAT format{};
    format.formatId = CF_UNICODETEXT;
    CLIPRDR_FORMAT_LIST list{};
    list.common.msgType = CB_FORMAT_LIST;
    list.numFormats = text_.empty() ? 0 : 1;
    list.formats = text_.empty() ? nullptr : &format;
    return cliprdr_->ClientFormatList(cliprdr_, &list);
}

ClipboardChannel* ClipboardChannel::of(CliprdrClientContext* c)
{
    return c ? static_cast<ClipboardChannel*>(c->custom) : nullptr;
}

UINT ClipboardChannel::monitorReady(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*)
{
    return guarded(c, "clipboard ready", [c](ClipboardChannel* self) { return self ? self->onMonitorReady(c) : CHANNEL_RC_OK; });
}

UINT ClipboardChannel::onMonitorReady(CliprdrClientContext* c)
{
    CLIPRDR_GENERAL_CAPABILITY_SET general{};
    general.capabilitySetType = CB_CAPSTYPE_GENERAL;
    general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
    general.version = CB_CAPS_VERSION_2;
    general.generalFlags = CB_USE_LONG_FORMAT_NAMES;
    CLIPRDR_CAPABILITIES caps{};
    caps.cCapabilitiesSets = 1;
    // Each capability set begins with the same type and length fields, and the type says how to
    // read the rest, which is what allows this cast.
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    UINT rc = c->ClientCapabilities(c, &caps);
    if (rc != CHANNEL_RC_OK) return rc;
    MutexLock lock(mu_);
    // Set only after the capabilities went out, because they must precede the first format list
    // and announce stays silent until then.
    ready_ = true;
    // Text offered before the channel was ready goes out now.
    return announce();
}

UINT ClipboardChannel::serverCapabilities(CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) { return CHANNEL_RC_OK; }

// Called with mu_ held. This only sends the question; the text arrives later through
// onFormatDataResponse.
UINT ClipboardChannel::request()
{
    if (!cliprdr_) return CHANNEL_RC_OK;
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.common.msgType = CB_FORMAT_DATA_REQUEST;
    request.requestedFormatId = CF_UNICODETEXT;
    return cliprdr_->ClientFormatDataRequest(cliprdr_, &request);
}

UINT ClipboardChannel::serverFormatList(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list)
{
    return guarded(c, "clipboard format list", [&](ClipboardChannel* self) {
        // Without an object the list is still acknowledged, so the server is not left without an
        // answer.
        if (self) return self->onFormatList(c, list);
        CLIPRDR_FORMAT_LIST_RESPONSE response{};
        response.common.msgType = CB_FORMAT_LIST_RESPONSE;
        response.common.msgFlags = CB_RESPONSE_OK;
        return c->ClientFormatListResponse(c, &response);
    });
}

// Whatever the server offers, only its text is asked for, and only while
// the clipboard is synced: text nobody wants is never fetched.
UINT ClipboardChannel::onFormatList(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list)
{
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.common.msgType = CB_FORMAT_LIST_RESPONSE;
    response.common.msgFlags = CB_RESPONSE_OK;
    // The list is acknowledged whatever it contains, and before any data is requested.
    UINT rc = c->ClientFormatListResponse(c, &response);
    if (rc != CHANNEL_RC_OK) return rc;
    bool text = false;
    // A missing or empty list counts as no text, which also clears what an earlier list had set.
    for (UINT32 i = 0; list && list->formats && i < list->numFormats; ++i) text = text || list->formats[i].formatId == CF_UNICODETEXT;
    MutexLock lock(mu_);
    // Noted even while sync is off, since SetSync relies on it when sync is switched on.
    serverHasText_ = text;
    if (!text || !sync_ || !cliprdr_) return CHANNEL_RC_OK;
    return request();
}

UINT ClipboardChannel::serverFormatListResponse(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*)
{
    return CHANNEL_RC_OK;
}

UINT ClipboardChannel::serverFormatDataRequest(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request)
{
    return guarded(c, "clipboard data request", [&](ClipboardChannel* self) {
        if (self) return self->onFormatDataRequest(c, request);
        CLIPRDR_FORMAT_DATA_RESPONSE response{};
        response.common.msgType = CB_FORMAT_DATA_RESPONSE;
        response.common.msgFlags = CB_RESPONSE_FAIL;
        return c->ClientFormatDataResponse(c, &response);
    });
}

UINT ClipboardChannel::onFormatDataRequest(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request)
{
    std::vector<std::uint8_t> data;
    if (request && request->requestedFormatId == CF_UNICODETEXT) {
        // The text is copied under the lock and sent after it is released, so a slow send does not
        // hold up Offer or SetSync.
        MutexLock lock(mu_);
        data = text_;
    }
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.common.msgType = CB_FORMAT_DATA_RESPONSE;
    // An unknown format and an empty clipboard both end here; the server gets a refusal rather
    // than silence.
    if (data.empty()) {
        response.common.msgFlags = CB_RESPONSE_FAIL;
    } else {
        response.common.msgFlags = CB_RESPONSE_OK;
        response.common.dataLen = static_cast<UINT32>(data.size());
        // The response points into data, which must therefore live until the call below returns.
        response.requestedFormatData = data.data();
    }
    return c->ClientFormatDataResponse(c, &response);
}

UINT ClipboardChannel::serverFormatDataResponse(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response)
{
    return guarded(c, "clipboard data", [&](ClipboardChannel* self) {
        return self ? self->onFormatDataResponse(response) : CHANNEL_RC_OK;
    });
}

UINT ClipboardChannel::onFormatDataResponse(const CLIPRDR_FORMAT_DATA_RESPONSE* response)
{
    // A refused request is no fault of the channel, so it is dropped with CHANNEL_RC_OK; an error
    // code would end the connection.
    if (!response || !(response->common.msgFlags & CB_RESPONSE_OK) || !response->requestedFormatData) return CHANNEL_RC_OK;
    // Measured as it came, before it is converted (and so copied) at all.
    if (response->common.dataLen > MaxServerData) {
        log::warn("RDP clipboard text from the server dropped: too large",
            {{"bytes", static_cast<unsigned long long>(response->common.dataLen)},
                {"limit", static_cast<unsigned long long>(MaxServerData)}});
        // Only this text is lost and the channel goes on. Text of exactly MaxServerData bytes is
        // still accepted.
        return CHANNEL_RC_OK;
    }
    Receiver receiver;
    {
        MutexLock lock(mu_);
        // Switched off since it was asked for.
        if (!sync_) return CHANNEL_RC_OK;
        // The receiver is copied so that it runs without mu_ held: it can then call Offer or
        // SetSync, and a concurrent SetReceiver does not disturb the call.
        receiver = receiver_;
    }
    if (!receiver) return CHANNEL_RC_OK;
    receiver(fromClipboardUnicode(response->requestedFormatData, response->common.dataLen));
    return CHANNEL_RC_OK;
}

} // namespace tarnel::rdp

#include "rdp/clipboard_channel.h"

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

void ClipboardChannel::Detach()
{
    MutexLock lock(mu_);
    cliprdr_ = nullptr;
    ready_ = false;
}

Status ClipboardChannel::Offer(const std::string& text)
{
    MutexLock lock(mu_);
    text_ = toClipboardUnicode(text);
    if (!cliprdr_ || !ready_) return Error("the server offers no clipboard channel");
    if (UINT rc = announce(); rc != CHANNEL_RC_OK)
        return Error("clipboard: format list not sent (" + std::to_string(rc) + ")");
    return ok();
}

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
    auto* self = of(c);
    return self ? self->onMonitorReady(c) : CHANNEL_RC_OK;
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
    caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
    UINT rc = c->ClientCapabilities(c, &caps);
    if (rc != CHANNEL_RC_OK) return rc;
    MutexLock lock(mu_);
    ready_ = true;
    // Text offered before the channel was ready goes out now.
    return announce();
}

UINT ClipboardChannel::serverCapabilities(CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) { return CHANNEL_RC_OK; }

// Whatever the server offers, only its text is asked for.
UINT ClipboardChannel::serverFormatList(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list)
{
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.common.msgType = CB_FORMAT_LIST_RESPONSE;
    response.common.msgFlags = CB_RESPONSE_OK;
    UINT rc = c->ClientFormatListResponse(c, &response);
    if (rc != CHANNEL_RC_OK) return rc;
    for (UINT32 i = 0; list && i < list->numFormats; ++i)
        if (list->formats[i].formatId == CF_UNICODETEXT) {
            CLIPRDR_FORMAT_DATA_REQUEST request{};
            request.common.msgType = CB_FORMAT_DATA_REQUEST;
            request.requestedFormatId = CF_UNICODETEXT;
            return c->ClientFormatDataRequest(c, &request);
        }
    return CHANNEL_RC_OK;
}

UINT ClipboardChannel::serverFormatListResponse(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*)
{
    return CHANNEL_RC_OK;
}

UINT ClipboardChannel::serverFormatDataRequest(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request)
{
    auto* self = of(c);
    if (self) return self->onFormatDataRequest(c, request);
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.common.msgType = CB_FORMAT_DATA_RESPONSE;
    response.common.msgFlags = CB_RESPONSE_FAIL;
    return c->ClientFormatDataResponse(c, &response);
}

UINT ClipboardChannel::onFormatDataRequest(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request)
{
    std::vector<std::uint8_t> data;
    if (request && request->requestedFormatId == CF_UNICODETEXT) {
        MutexLock lock(mu_);
        data = text_;
    }
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.common.msgType = CB_FORMAT_DATA_RESPONSE;
    if (data.empty()) {
        response.common.msgFlags = CB_RESPONSE_FAIL;
    } else {
        response.common.msgFlags = CB_RESPONSE_OK;
        response.common.dataLen = static_cast<UINT32>(data.size());
        response.requestedFormatData = data.data();
    }
    return c->ClientFormatDataResponse(c, &response);
}

UINT ClipboardChannel::serverFormatDataResponse(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response)
{
    auto* self = of(c);
    return self ? self->onFormatDataResponse(response) : CHANNEL_RC_OK;
}

UINT ClipboardChannel::onFormatDataResponse(const CLIPRDR_FORMAT_DATA_RESPONSE* response)
{
    if (!response || !(response->common.msgFlags & CB_RESPONSE_OK) || !response->requestedFormatData) return CHANNEL_RC_OK;
    std::string text = fromClipboardUnicode(response->requestedFormatData, response->common.dataLen);
    Receiver receiver;
    {
        MutexLock lock(mu_);
        receiver = receiver_;
    }
    if (receiver) receiver(text);
    return CHANNEL_RC_OK;
}

} // namespace tarnel::rdp

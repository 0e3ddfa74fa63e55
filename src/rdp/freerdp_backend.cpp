#include "rdp/freerdp_backend.h"

#include "base/log.h"
#include "rdp/clipboard_text.h"
#include "rdp/input_flags.h"

#include <freerdp/channels/cliprdr.h>
#include <freerdp/channels/drdynvc.h>
#include <freerdp/channels/rdpgfx.h>
#include <freerdp/codec/color.h>
#include <freerdp/event.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <shared_mutex>
#include <unordered_map>

namespace tarnel::rdp {
namespace {

// Callbacks get FreeRDP addresses only; they find their back end here.
std::shared_mutex registryMu;
std::unordered_map<freerdp*, FreeRDPBackend*> registry; // guarded by registryMu

void registerInstance(freerdp* instance, FreeRDPBackend* b)
{
    std::unique_lock lock(registryMu);
    registry[instance] = b;
}

void unregisterInstance(freerdp* instance)
{
    std::unique_lock lock(registryMu);
    registry.erase(instance);
}

FreeRDPBackend* backendOf(freerdp* instance)
{
    if (!instance) return nullptr;
    std::shared_lock lock(registryMu);
    auto it = registry.find(instance);
    return it == registry.end() ? nullptr : it->second;
}

std::string hex(const unsigned char* p, unsigned n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        if (i) out += ':';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// FreeRDP hands the certificate over as PEM; DER is read too.
std::string certificateFingerprint(const BYTE* data, size_t length)
{
    X509* cert = nullptr;
    if (BIO* bio = BIO_new_mem_buf(data, static_cast<int>(length))) {
        cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (!cert) {
        const unsigned char* p = data;
        cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    }
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    std::string out;
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1) out = hex(md, n);
    X509_free(cert);
    return out;
}

} // namespace

// The native callbacks handed to FreeRDP.
struct FreeRDPCallbacks {
    static BOOL preConnect(freerdp* instance)
    {
        auto* b = backendOf(instance);
        if (!b) return FALSE;
        // Channels are subscribed before they load, so the clipboard's
        // connect event is not missed.
        if (b->lib_->hasChannels()) {
            b->lib_->PubSub_Subscribe(instance->context->pubSub, "ChannelConnected", &channelConnected);
            b->lib_->PubSub_Subscribe(instance->context->pubSub, "ChannelDisconnected", &channelDisconnected);
        }
        return TRUE;
    }

    // The clipboard, and the dynamic channels for the graphics pipeline.
    // FreeRDP's own client would also bring device redirection and sound,
    // each with threads of its own that a session here never uses.
    static BOOL loadChannels(freerdp* instance)
    {
        auto* b = backendOf(instance);
        if (!b || !b->lib_->hasChannels()) return TRUE;
        rdpSettings* settings = instance->context->settings;
        if (!b->lib_->loadChannel(instance->context->channels, settings, CLIPRDR_SVC_CHANNEL_NAME))
            log::warn("RDP clipboard channel unavailable", {{"host", b->config_.Hostname}});
        if (b->graphicsPipeline_ && !b->lib_->loadChannel(instance->context->channels, settings, DRDYNVC_SVC_CHANNEL_NAME)) {
            // Not offered, then: a server would wait for a channel that never opens.
            log::warn("RDP dynamic channels unavailable", {{"host", b->config_.Hostname}});
            b->graphicsPipeline_ = false;
            (void)b->setBoolSetting("FreeRDP_SupportGraphicsPipeline", false); // resolved once already
        }
        return TRUE;
    }

    // Runs inside freerdp_connect on the connecting thread, which holds mu_.
    static BOOL postConnect(freerdp* instance)
    {
        auto* b = backendOf(instance);
        rdpContext* ctx = instance ? instance->context : nullptr;
        if (!b || !ctx) return FALSE;
        // FreeRDP's decoders write their own order fastest; the buffer turns
        // it into RGBA for the tiles that changed.
        if (!b->lib_->gdi_init(instance, PIXEL_FORMAT_BGRA32)) return FALSE;
        rdpGdi* gdi = ctx->gdi;
        if (!gdi || !gdi->primary_buffer) return FALSE;
        if (ctx->update) {
            b->gdiEndPaint_ = ctx->update->EndPaint;
            ctx->update->EndPaint = &endPaint;
            ctx->update->DesktopResize = &desktopResize;
        }
        b->gdiReady_ = true;
        b->buffer_->Publish(gdi->primary_buffer, static_cast<int>(gdi->width), static_cast<int>(gdi->height),
            static_cast<int>(gdi->stride), {}, PixelBuffer::Order::BGRA);
        return TRUE;
    }

    // Collects what FreeRDP painted; the event loop publishes it at its pace.
    static BOOL endPaint(rdpContext* ctx)
    {
        auto* b = ctx ? backendOf(ctx->instance) : nullptr;
        if (!b) return TRUE;
        rdpGdi* gdi = ctx->gdi;
        if (gdi && gdi->primary && gdi->primary->hdc && gdi->primary->hdc->hwnd) {
            HGDI_WND hwnd = gdi->primary->hdc->hwnd;
            if (hwnd->ninvalid > 0 && hwnd->cinvalid) {
                for (INT32 i = 0; i < hwnd->ninvalid; ++i)
                    b->pending_.push_back({hwnd->cinvalid[i].x, hwnd->cinvalid[i].y, hwnd->cinvalid[i].w, hwnd->cinvalid[i].h});
            } else if (hwnd->invalid && !hwnd->invalid->null) {
                b->pending_.push_back({hwnd->invalid->x, hwnd->invalid->y, hwnd->invalid->w, hwnd->invalid->h});
            }
            hwnd->ninvalid = 0;
            if (hwnd->invalid) hwnd->invalid->null = TRUE;
        }
        return b->gdiEndPaint_ ? b->gdiEndPaint_(ctx) : TRUE;
    }

    // The server changed the desktop size: the renderer follows, and the
    // next publish resizes the buffer.
    static BOOL desktopResize(rdpContext* ctx)
    {
        auto* b = ctx ? backendOf(ctx->instance) : nullptr;
        if (!b || !ctx->gdi || !ctx->settings) return TRUE;
        SSIZE_T kw = b->lib_->freerdp_settings_get_key_for_name("FreeRDP_DesktopWidth");
        SSIZE_T kh = b->lib_->freerdp_settings_get_key_for_name("FreeRDP_DesktopHeight");
        if (kw < 0 || kh < 0) return TRUE;
        UINT32 w = b->lib_->freerdp_settings_get_uint32(ctx->settings, static_cast<FreeRDP_Settings_Keys_UInt32>(kw));
        UINT32 h = b->lib_->freerdp_settings_get_uint32(ctx->settings, static_cast<FreeRDP_Settings_Keys_UInt32>(kh));
        if (!b->lib_->gdi_resize(ctx->gdi, w, h)) return FALSE;
        b->pending_.push_back({0, 0, static_cast<int>(w), static_cast<int>(h)});
        return TRUE;
    }

    static int verifyX509(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD)
    {
        auto* b = backendOf(instance);
        if (!b) return 0;
        std::string fingerprint = certificateFingerprint(data, length);
        if (fingerprint.empty()) {
            b->certError_ = "cannot read the server certificate";
            return 0;
        }
        if (!b->options_.certificateCheck) {
            b->certError_ = "no policy for server certificates";
            return 0;
        }
        if (auto st = b->options_.certificateCheck(b->config_.Hostname, b->config_.Port, fingerprint); !st.ok()) {
            b->certError_ = st.error().message();
            return 0;
        }
        return 1;
    }

    // Channel events come on the session's own threads: the connecting one
    // while freerdp_connect runs, later the event loop (dynamic channels are
    // synchronous), so the renderer is never used from two threads.
    static void channelConnected(void* context, const ChannelConnectedEventArgs* e)
    {
        auto* ctx = static_cast<rdpContext*>(context);
        auto* b = ctx ? backendOf(ctx->instance) : nullptr;
        if (!b || !e || !e->name) return;
        if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0)
            b->attachClipboard(static_cast<CliprdrClientContext*>(e->pInterface));
        else if (std::strcmp(e->name, RDPGFX_DVC_CHANNEL_NAME) == 0 && ctx->gdi)
            b->lib_->gdi_graphics_pipeline_init(ctx->gdi, static_cast<RdpgfxClientContext*>(e->pInterface));
    }

    static void channelDisconnected(void* context, const ChannelDisconnectedEventArgs* e)
    {
        auto* ctx = static_cast<rdpContext*>(context);
        auto* b = ctx ? backendOf(ctx->instance) : nullptr;
        if (!b || !e || !e->name || !ctx->gdi) return;
        if (std::strcmp(e->name, RDPGFX_DVC_CHANNEL_NAME) == 0)
            b->lib_->gdi_graphics_pipeline_uninit(ctx->gdi, static_cast<RdpgfxClientContext*>(e->pInterface));
    }

    // Clipboard channel, on its own thread.
    static FreeRDPBackend* of(CliprdrClientContext* c) { return c ? static_cast<FreeRDPBackend*>(c->custom) : nullptr; }

    static UINT monitorReady(CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*)
    {
        auto* b = of(c);
        if (!b) return CHANNEL_RC_OK;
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
        std::lock_guard lock(b->clipMu_);
        b->clipReady_ = true;
        return b->announceClipboardLocked();
    }

    static UINT serverCapabilities(CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) { return CHANNEL_RC_OK; }

    static UINT serverFormatList(CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list)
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

    static UINT serverFormatListResponse(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) { return CHANNEL_RC_OK; }

    static UINT serverFormatDataRequest(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request)
    {
        auto* b = of(c);
        CLIPRDR_FORMAT_DATA_RESPONSE response{};
        response.common.msgType = CB_FORMAT_DATA_RESPONSE;
        std::vector<std::uint8_t> data;
        if (b && request && request->requestedFormatId == CF_UNICODETEXT) {
            std::lock_guard lock(b->clipMu_);
            data = b->clipText_;
        }
        if (data.empty()) {
            response.common.msgFlags = CB_RESPONSE_FAIL;
        } else {
            response.common.msgFlags = CB_RESPONSE_OK;
            response.common.dataLen = static_cast<UINT32>(data.size());
            response.requestedFormatData = data.data();
        }
        return c->ClientFormatDataResponse(c, &response);
    }

    static UINT serverFormatDataResponse(CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response)
    {
        auto* b = of(c);
        if (!b || !response || !(response->common.msgFlags & CB_RESPONSE_OK) || !response->requestedFormatData)
            return CHANNEL_RC_OK;
        std::string text = fromClipboardUnicode(response->requestedFormatData, response->common.dataLen);
        if (b->events_.clipboard) b->events_.clipboard(text);
        return CHANNEL_RC_OK;
    }
};

FreeRDPBackend::FreeRDPBackend(FreeRDPOptions options)
    : options_(std::move(options)), buffer_(std::make_shared<PixelBuffer>(0, 0))
{
}

FreeRDPBackend::~FreeRDPBackend() { (void)Disconnect(); }

std::string FreeRDPBackend::lastError() const
{
    if (!context_) return "unknown error";
    const char* text = lib_->freerdp_get_last_error_string(lib_->freerdp_get_last_error(context_));
    return text && *text ? text : "unknown error";
}

Status FreeRDPBackend::setBoolSetting(const char* name, bool v)
{
    SSIZE_T k = lib_->freerdp_settings_get_key_for_name(name);
    if (k < 0) return Error(std::string("unknown FreeRDP setting ") + name);
    lib_->freerdp_settings_set_bool(settings_, static_cast<FreeRDP_Settings_Keys_Bool>(k), v ? TRUE : FALSE);
    return ok();
}

Status FreeRDPBackend::writeSettings(const RDPConfig& c)
{
    auto key = [&](const char* name) -> Result<SSIZE_T> {
        SSIZE_T k = lib_->freerdp_settings_get_key_for_name(name);
        if (k < 0) return Error(std::string("unknown FreeRDP setting ") + name);
        return k;
    };
    auto setString = [&](const char* name, const std::string& v) -> Status {
        auto k = TRY(key(name));
        // A text with a NUL inside would be cut short silently: refuse it.
        if (v.find('\0') != std::string::npos) return Error(std::string(name) + " contains a NUL character");
        lib_->freerdp_settings_set_string(settings_, static_cast<FreeRDP_Settings_Keys_String>(k), v.c_str());
        return ok();
    };
    auto setUInt = [&](const char* name, std::uint32_t v) -> Status {
        auto k = TRY(key(name));
        lib_->freerdp_settings_set_uint32(settings_, static_cast<FreeRDP_Settings_Keys_UInt32>(k), v);
        return ok();
    };
    auto setBool = [&](const char* name, bool v) { return setBoolSetting(name, v); };

    TRY_STATUS(setString("FreeRDP_ServerHostname", c.Hostname));
    TRY_STATUS(setUInt("FreeRDP_ServerPort", static_cast<std::uint32_t>(c.Port)));
    TRY_STATUS(setString("FreeRDP_Username", c.Username));
    TRY_STATUS(setString("FreeRDP_Password", c.Password));
    if (!c.Domain.empty()) TRY_STATUS(setString("FreeRDP_Domain", c.Domain));
    TRY_STATUS(setUInt("FreeRDP_DesktopWidth", static_cast<std::uint32_t>(c.Width)));
    TRY_STATUS(setUInt("FreeRDP_DesktopHeight", static_cast<std::uint32_t>(c.Height)));
    TRY_STATUS(setUInt("FreeRDP_ColorDepth", static_cast<std::uint32_t>(c.ColorDepth)));
    // "nla" prefers NLA and lets the server settle for TLS; legacy RDP
    // encryption only when asked for by name.
    std::string sec;
    for (char ch : c.Security) sec += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool rdp = sec == "rdp", tls = sec == "tls", nla = !rdp && !tls;
    TRY_STATUS(setBool("FreeRDP_NlaSecurity", nla));
    TRY_STATUS(setBool("FreeRDP_TlsSecurity", nla || tls));
    TRY_STATUS(setBool("FreeRDP_RdpSecurity", rdp));
    TRY_STATUS(setBool("FreeRDP_SoftwareGdi", true));
    TRY_STATUS(setBool("FreeRDP_SuppressOutput", true));
    // The program decides on the server's certificate (pinned on first use).
    TRY_STATUS(setBool("FreeRDP_ExternalCertificateManagement", true));
    TRY_STATUS(setBool("FreeRDP_IgnoreCertificate", false));
    TRY_STATUS(setBool("FreeRDP_RedirectClipboard", lib_->hasChannels()));
    // Pictures are decoded on the event loop's thread: handing each 64 x 64
    // tile to FreeRDP's thread pool cost more in wake-ups than it gained.
    TRY_STATUS(setUInt("FreeRDP_ThreadingFlags", THREADING_FLAGS_DISABLE_THREADS));
    // The graphics pipeline: frames come whole and are acknowledged, so the
    // server paces itself by what this client keeps up with. Its PDUs are
    // handled on the event loop's thread, with the rest of the drawing.
    // H.264 stays off: a video codec for a desktop of text and windows.
    graphicsPipeline_ = lib_->hasGraphicsPipeline();
    TRY_STATUS(setBool("FreeRDP_SupportGraphicsPipeline", graphicsPipeline_));
    if (graphicsPipeline_) {
        TRY_STATUS(setBool("FreeRDP_SupportDynamicChannels", true));
        TRY_STATUS(setBool("FreeRDP_SynchronousDynamicChannels", true));
        TRY_STATUS(setBool("FreeRDP_GfxH264", false));
        TRY_STATUS(setBool("FreeRDP_GfxAVC444", false));
        TRY_STATUS(setBool("FreeRDP_GfxAVC444v2", false));
        const char* const gfx[] = {"rdpgfx"};
        if (!lib_->freerdp_client_add_dynamic_channel(settings_, 1, gfx)) return Error("cannot add the graphics channel");
    }
    return ok();
}

Status FreeRDPBackend::Connect(const RDPConfig& config)
{
    std::lock_guard lock(mu_);
    if (connected_ || instance_) return Error("already connected");
    lib_ = TRY(FreeRDPLibrary::Load(options_.libraries));
    config_ = config;
    config_.Password.clear();
    certError_.clear();
    ended_ = false;
    stop_ = false;

    instance_ = lib_->freerdp_new();
    if (!instance_) return Error("freerdp_new failed: out of memory");
    registerInstance(instance_, this);
    instance_->PreConnect = &FreeRDPCallbacks::preConnect;
    instance_->PostConnect = &FreeRDPCallbacks::postConnect;
    instance_->LoadChannels = &FreeRDPCallbacks::loadChannels;
    instance_->VerifyX509Certificate = &FreeRDPCallbacks::verifyX509;

    auto fail = [&](Error e) -> Status {
        teardownLocked();
        return e;
    };
    if (!lib_->freerdp_context_new(instance_)) return fail(Error("freerdp_context_new failed"));
    context_ = instance_->context;
    if (!context_) return fail(Error("freerdp context is null after context_new"));
    settings_ = context_->settings;
    if (!settings_) return fail(Error("freerdp settings is null after context_new"));
    input_ = context_->input;
    if (!input_) return fail(Error("freerdp input is null after context_new"));
    if (auto st = writeSettings(config); !st.ok()) return fail(std::move(st).error());

    // Manual reset (winpr has no auto-reset events); it is set only to stop.
    wake_ = lib_->CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!wake_) return fail(Error("cannot create the wake-up event"));

    if (!lib_->freerdp_connect(instance_)) {
        std::string why = certError_.empty() ? lastError() : certError_;
        return fail(Error("freerdp_connect failed: " + why));
    }
    connected_ = true;
    lastPublish_ = std::chrono::steady_clock::now();
    loop_ = std::thread([this] { eventLoop(); });
    return ok();
}

// Everything after freerdp_new, in reverse. mu_ held; the loop is not running.
void FreeRDPBackend::teardownLocked()
{
    {
        std::lock_guard lock(clipMu_);
        cliprdr_ = nullptr;
        clipReady_ = false;
    }
    if (instance_) {
        // Channels stop before the renderer goes, as FreeRDP's own clients
        // do it. A failed freerdp_connect has disconnected by itself.
        if (connected_) lib_->freerdp_disconnect(instance_);
        if (gdiReady_) lib_->gdi_free(instance_);
        gdiReady_ = false;
        unregisterInstance(instance_);
        if (context_) lib_->freerdp_context_free(instance_);
        lib_->freerdp_free(instance_);
    }
    if (wake_) lib_->CloseHandle(wake_);
    instance_ = nullptr;
    context_ = nullptr;
    settings_ = nullptr;
    input_ = nullptr;
    wake_ = nullptr;
    connected_ = false;
    pending_.clear();
}

void FreeRDPBackend::publishLocked()
{
    if (pending_.empty() || !gdiReady_ || !context_ || !context_->gdi) return;
    rdpGdi* gdi = context_->gdi;
    buffer_->Publish(gdi->primary_buffer, static_cast<int>(gdi->width), static_cast<int>(gdi->height),
        static_cast<int>(gdi->stride), pending_, PixelBuffer::Order::BGRA);
    pending_.clear();
    lastPublish_ = std::chrono::steady_clock::now();
    published_.fetch_add(1, std::memory_order_relaxed);
}

void FreeRDPBackend::eventLoop()
{
    using namespace std::chrono;
    std::string reason;
    while (!stop_.load()) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count;
        DWORD timeout = 1000;
        {
            std::lock_guard lock(mu_);
            count = lib_->freerdp_get_event_handles(context_, handles, MAXIMUM_WAIT_OBJECTS - 1);
            if (!pending_.empty()) {
                auto due = lastPublish_ + options_.framePace - steady_clock::now();
                timeout = static_cast<DWORD>(std::max<long long>(0, duration_cast<milliseconds>(due).count()));
            }
        }
        if (count == 0) {
            reason = "freerdp_get_event_handles failed";
            break;
        }
        handles[count++] = wake_;
        lib_->WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (stop_.load()) break;

        std::lock_guard lock(mu_);
        if (!lib_->freerdp_check_event_handles(context_) || lib_->freerdp_shall_disconnect_context(context_)) {
            reason = lastError();
            if (reason == "unknown error" || reason.find("Success") != std::string::npos) reason = "connection closed by the server";
            publishLocked();
            break;
        }
        if (!pending_.empty() && steady_clock::now() >= lastPublish_ + options_.framePace) publishLocked();
    }
    if (!stop_.load()) {
        ended_ = true;
        buffer_->Close();
        log::info("RDP connection ended", {{"host", config_.Hostname}, {"reason", reason}});
        if (events_.closed) events_.closed(reason);
    }
}

Status FreeRDPBackend::Disconnect()
{
    {
        std::lock_guard lock(mu_);
        if (!instance_) return ok();
        stop_ = true;
        if (wake_) lib_->SetEvent(wake_);
    }
    if (loop_.joinable()) loop_.join();
    std::lock_guard lock(mu_);
    teardownLocked();
    buffer_->Close();
    return ok();
}

Result<std::vector<std::uint8_t>> FreeRDPBackend::GetFrame()
{
    if (buffer_->Width() == 0) return Error("no frame buffer");
    return buffer_->GetFrame();
}

bool FreeRDPBackend::IsConnected()
{
    std::lock_guard lock(mu_);
    return connected_ && !ended_.load();
}

Status FreeRDPBackend::SendMouseEvent(int x, int y, std::uint32_t flags)
{
    std::lock_guard lock(mu_);
    if (!connected_ || ended_.load() || !input_) return Error("not connected");
    lib_->freerdp_input_send_mouse_event(input_, static_cast<UINT16>(mouseFlags(flags)), static_cast<UINT16>(std::max(x, 0)),
        static_cast<UINT16>(std::max(y, 0)));
    return ok();
}

Status FreeRDPBackend::SendKeyEvent(std::uint32_t scancode, bool pressed)
{
    std::lock_guard lock(mu_);
    if (!connected_ || ended_.load() || !input_) return Error("not connected");
    KeyEvent k = keyEvent(scancode, pressed);
    lib_->freerdp_input_send_keyboard_event(input_, k.flags, k.code);
    return ok();
}

Status FreeRDPBackend::SetVisible(bool visible)
{
    std::lock_guard lock(mu_);
    if (!connected_ || ended_.load() || !context_ || !context_->update) return Error("not connected");
    rdpUpdate* update = context_->update;
    if (!update->SuppressOutput) return ok(); // nothing to tell this server
    rdpGdi* gdi = context_->gdi;
    RECTANGLE_16 whole{0, 0, static_cast<UINT16>(gdi ? gdi->width : 0), static_cast<UINT16>(gdi ? gdi->height : 0)};
    // Shown again: the server resends the area, so the picture is current.
    if (!update->SuppressOutput(context_, visible ? 1 : 0, visible ? &whole : nullptr))
        return Error(visible ? "resume display updates failed" : "suppress display updates failed");
    return ok();
}

void FreeRDPBackend::attachClipboard(CliprdrClientContext* c)
{
    if (!c) return;
    c->custom = this;
    c->MonitorReady = &FreeRDPCallbacks::monitorReady;
    c->ServerCapabilities = &FreeRDPCallbacks::serverCapabilities;
    c->ServerFormatList = &FreeRDPCallbacks::serverFormatList;
    c->ServerFormatListResponse = &FreeRDPCallbacks::serverFormatListResponse;
    c->ServerFormatDataRequest = &FreeRDPCallbacks::serverFormatDataRequest;
    c->ServerFormatDataResponse = &FreeRDPCallbacks::serverFormatDataResponse;
    std::lock_guard lock(clipMu_);
    cliprdr_ = c;
}

UINT FreeRDPBackend::announceClipboardLocked()
{
    if (!cliprdr_ || !clipReady_) return CHANNEL_RC_OK;
    CLIPRDR_FORMAT format{};
    format.formatId = CF_UNICODETEXT;
    CLIPRDR_FORMAT_LIST list{};
    list.common.msgType = CB_FORMAT_LIST;
    list.numFormats = clipText_.empty() ? 0 : 1;
    list.formats = clipText_.empty() ? nullptr : &format;
    return cliprdr_->ClientFormatList(cliprdr_, &list);
}

Status FreeRDPBackend::SendClipboard(const std::string& text)
{
    std::lock_guard lock(mu_);
    if (!connected_ || ended_.load()) return Error("not connected");
    std::lock_guard clip(clipMu_);
    clipText_ = toClipboardUnicode(text);
    if (!cliprdr_ || !clipReady_) return Error("the server offers no clipboard channel");
    if (UINT rc = announceClipboardLocked(); rc != CHANNEL_RC_OK)
        return Error("clipboard: format list not sent (" + std::to_string(rc) + ")");
    return ok();
}

} // namespace tarnel::rdp

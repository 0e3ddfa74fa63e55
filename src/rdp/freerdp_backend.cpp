#include "rdp/freerdp_backend.h"

#include "base/log.h"
#include "base/secret.h"
#include "rdp/callback_guard.h"
#include "rdp/input_flags.h"

#include <freerdp/channels/cliprdr.h>
#include <freerdp/channels/drdynvc.h>
#include <freerdp/channels/rdpgfx.h>
#include <freerdp/codec/color.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace tarnel::rdp {
namespace {

// What FreeRDP allocates as the context (instance->ContextSize): its own
// rdpContext first, so callbacks that get the rdpContext find the back end.
struct BackendContext {
    rdpContext common;
    FreeRDPBackend* backend;
};
static_assert(std::is_standard_layout_v<BackendContext> && offsetof(BackendContext, common) == 0);

FreeRDPBackend* backendOf(rdpContext* ctx) { return ctx ? reinterpret_cast<BackendContext*>(ctx)->backend : nullptr; }
FreeRDPBackend* backendOf(freerdp* instance) { return instance ? backendOf(instance->context) : nullptr; }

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

std::string nameText(const X509_NAME* name)
{
    std::string out;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0) out.assign(data, static_cast<std::size_t>(n));
        BIO_free(bio);
    }
    return out;
}

std::string timeText(const ASN1_TIME* t)
{
    std::string out;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        ASN1_TIME_print(bio, t);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0) out.assign(data, static_cast<std::size_t>(n));
        BIO_free(bio);
    }
    return out;
}

// FreeRDP hands the certificate over as PEM; DER is read too. An empty
// fingerprint means it could not be read.
ServerCertificate readCertificate(const BYTE* data, size_t length)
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
    ServerCertificate out;
    if (!cert) return out;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) == 1) out.fingerprint = hex(md, n);
    out.subject = nameText(X509_get_subject_name(cert));
    out.issuer = nameText(X509_get_issuer_name(cert));
    out.validFrom = timeText(X509_get0_notBefore(cert));
    out.validUntil = timeText(X509_get0_notAfter(cert));
    X509_free(cert);
    return out;
}

} // namespace

// The native callbacks handed to FreeRDP. Each passes on to the back end's
// own handler, guarded: what it throws ends that session, never the
// process. FreeRDP calls all of them inside freerdp_connect,
// freerdp_check_event_handles or freerdp_disconnect, each called under mu_,
// which the compiler cannot see through FreeRDP.
struct FreeRDPCallbacks {
    // Runs handler on the back end found through the context; without one,
    // FreeRDP gets orphan.
    template <typename R, typename Handler>
    static R call(FreeRDPBackend* b, const char* where, R orphan, R failed, Handler&& handler) noexcept
    {
        if (!b) return orphan;
        return guardCallback(where, failed, [b](const std::string& why) { b->fail(why); },
            [&]() NO_THREAD_SAFETY_ANALYSIS { return handler(b); });
    }

    static BOOL preConnect(freerdp* instance) noexcept
    {
        return call(backendOf(instance), "pre-connect", FALSE, FALSE,
            [&](FreeRDPBackend* b) NO_THREAD_SAFETY_ANALYSIS { return b->onPreConnect(instance); });
    }
    static BOOL loadChannels(freerdp* instance) noexcept
    {
        return call(backendOf(instance), "load channels", TRUE, FALSE,
            [&](FreeRDPBackend* b) NO_THREAD_SAFETY_ANALYSIS { return b->onLoadChannels(instance); });
    }
    static BOOL postConnect(freerdp* instance) noexcept
    {
        return call(backendOf(instance), "post-connect", FALSE, FALSE,
            [&](FreeRDPBackend* b) NO_THREAD_SAFETY_ANALYSIS { return b->onPostConnect(instance); });
    }
    static BOOL endPaint(rdpContext* ctx) noexcept
    {
        return call(backendOf(ctx), "end paint", TRUE, FALSE,
            [&](FreeRDPBackend* b) NO_THREAD_SAFETY_ANALYSIS { return b->onEndPaint(ctx); });
    }
    static BOOL desktopResize(rdpContext* ctx) noexcept
    {
        return call(backendOf(ctx), "desktop resize", TRUE, FALSE,
            [&](FreeRDPBackend* b) NO_THREAD_SAFETY_ANALYSIS { return b->onDesktopResize(ctx); });
    }
    static int verifyX509(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD) noexcept
    {
        return call(backendOf(instance), "certificate check", 0, 0,
            [&](FreeRDPBackend* b) NO_THREAD_SAFETY_ANALYSIS { return b->onVerifyCertificate(data, length); });
    }
    static void channelConnected(void* context, const ChannelConnectedEventArgs* e) noexcept
    {
        auto* ctx = static_cast<rdpContext*>(context);
        call(backendOf(ctx), "channel connected", 0, 0, [&](FreeRDPBackend* b) NO_THREAD_SAFETY_ANALYSIS {
            b->onChannelConnected(ctx, e);
            return 0;
        });
    }
    static UINT displayControlCaps(DispClientContext* disp, UINT32 maxMonitors, UINT32 areaFactorA, UINT32 areaFactorB) noexcept
    {
        auto* b = disp ? static_cast<FreeRDPBackend*>(disp->custom) : nullptr;
        return call(b, "display control caps", UINT(CHANNEL_RC_OK), UINT(ERROR_INTERNAL_ERROR), [&](FreeRDPBackend* backend) NO_THREAD_SAFETY_ANALYSIS {
            backend->onDisplayControlCaps(maxMonitors, areaFactorA, areaFactorB);
            return UINT(CHANNEL_RC_OK);
        });
    }
    static void channelDisconnected(void* context, const ChannelDisconnectedEventArgs* e) noexcept
    {
        auto* ctx = static_cast<rdpContext*>(context);
        call(backendOf(ctx), "channel disconnected", 0, 0, [&](FreeRDPBackend* b) NO_THREAD_SAFETY_ANALYSIS {
            b->onChannelDisconnected(ctx, e);
            return 0;
        });
    }
};

BOOL FreeRDPBackend::onPreConnect(freerdp* instance)
{
    // Channels are subscribed before they load, so the clipboard's
    // connect event is not missed.
    if (lib_->hasChannels()) {
        lib_->PubSub_Subscribe(instance->context->pubSub, "ChannelConnected", &FreeRDPCallbacks::channelConnected);
        lib_->PubSub_Subscribe(instance->context->pubSub, "ChannelDisconnected", &FreeRDPCallbacks::channelDisconnected);
    }
    return TRUE;
}

// The clipboard, and the dynamic channels for the graphics pipeline.
// FreeRDP's own client would also bring device redirection and sound,
// each with threads of its own that a session here never uses.
BOOL FreeRDPBackend::onLoadChannels(freerdp* instance)
{
    if (!lib_->hasChannels()) return TRUE;
    rdpSettings* settings = instance->context->settings;
    if (!lib_->loadChannel(instance->context->channels, settings, CLIPRDR_SVC_CHANNEL_NAME))
        log::warn("RDP clipboard channel unavailable", {{"host", config_.Hostname}});
    if (graphicsPipeline_ && !lib_->loadChannel(instance->context->channels, settings, DRDYNVC_SVC_CHANNEL_NAME)) {
        // Not offered, then: a server would wait for a channel that never opens.
        log::warn("RDP dynamic channels unavailable", {{"host", config_.Hostname}});
        graphicsPipeline_ = false;
        (void)setBoolSetting("FreeRDP_SupportGraphicsPipeline", false); // resolved once already
        (void)setBoolSetting("FreeRDP_SupportDisplayControl", false);
    }
    return TRUE;
}

BOOL FreeRDPBackend::onPostConnect(freerdp* instance)
{
    rdpContext* ctx = instance->context;
    if (!ctx) return FALSE;
    // The server has had its say on the size by now.
    if (!acceptDesktopSize(ctx)) return FALSE;
    // FreeRDP's decoders write their own order fastest; the buffer turns
    // it into RGBA for the tiles that changed.
    if (!lib_->gdi_init(instance, PIXEL_FORMAT_BGRA32)) return FALSE;
    rdpGdi* gdi = ctx->gdi;
    if (!gdi || !gdi->primary_buffer) return FALSE;
    if (ctx->update) {
        gdiEndPaint_ = ctx->update->EndPaint;
        ctx->update->EndPaint = &FreeRDPCallbacks::endPaint;
        ctx->update->DesktopResize = &FreeRDPCallbacks::desktopResize;
    }
    gdiReady_ = true;
    buffer_->Publish(gdi->primary_buffer, static_cast<int>(gdi->width), static_cast<int>(gdi->height),
        static_cast<int>(gdi->stride), {}, PixelBuffer::Order::BGRA);
    return TRUE;
}

// Collects what FreeRDP painted; the event loop publishes it at its pace.
BOOL FreeRDPBackend::onEndPaint(rdpContext* ctx)
{
    rdpGdi* gdi = ctx->gdi;
    if (gdi && gdi->primary && gdi->primary->hdc && gdi->primary->hdc->hwnd) {
        HGDI_WND hwnd = gdi->primary->hdc->hwnd;
        if (hwnd->ninvalid > 0 && hwnd->cinvalid) {
            for (INT32 i = 0; i < hwnd->ninvalid; ++i)
                pending_.push_back({hwnd->cinvalid[i].x, hwnd->cinvalid[i].y, hwnd->cinvalid[i].w, hwnd->cinvalid[i].h});
        } else if (hwnd->invalid && !hwnd->invalid->null) {
            pending_.push_back({hwnd->invalid->x, hwnd->invalid->y, hwnd->invalid->w, hwnd->invalid->h});
        }
        hwnd->ninvalid = 0;
        if (hwnd->invalid) hwnd->invalid->null = TRUE;
    }
    return gdiEndPaint_ ? gdiEndPaint_(ctx) : TRUE;
}

// The server changed the desktop size: the renderer follows, and the
// next publish resizes the buffer. A size beyond what is accepted ends the
// session before anything is allocated for it.
BOOL FreeRDPBackend::onDesktopResize(rdpContext* ctx)
{
    if (!ctx->gdi || !ctx->settings) return TRUE;
    if (!acceptDesktopSize(ctx)) return FALSE;
    const UINT32 w = desktopSetting(ctx, "FreeRDP_DesktopWidth"), h = desktopSetting(ctx, "FreeRDP_DesktopHeight");
    if (!lib_->gdi_resize(ctx->gdi, w, h)) return FALSE;
    pending_.push_back({0, 0, static_cast<int>(w), static_cast<int>(h)});
    return TRUE;
}

UINT32 FreeRDPBackend::desktopSetting(rdpContext* ctx, const char* name)
{
    SSIZE_T k = lib_->freerdp_settings_get_key_for_name(name);
    if (k < 0 || !ctx->settings) return 0;
    return lib_->freerdp_settings_get_uint32(ctx->settings, static_cast<FreeRDP_Settings_Keys_UInt32>(k));
}

bool FreeRDPBackend::acceptDesktopSize(rdpContext* ctx)
{
    const UINT32 w = desktopSetting(ctx, "FreeRDP_DesktopWidth"), h = desktopSetting(ctx, "FreeRDP_DesktopHeight");
    std::string refusal = desktopSizeRefusal(w, h);
    if (refusal.empty()) return true;
    log::warn("RDP desktop size refused", {{"host", config_.Hostname}, {"width", w}, {"height", h}});
    fail(refusal);
    return false;
}

void FreeRDPBackend::fail(const std::string& reason)
{
    MutexLock lock(failMu_);
    if (failed_) return;
    failed_ = true;
    failure_ = reason;
}

std::string FreeRDPBackend::failure() const
{
    MutexLock lock(failMu_);
    if (!failed_) return {};
    return failure_.empty() ? "The session ended after an internal error." : failure_;
}

int FreeRDPBackend::onVerifyCertificate(const BYTE* data, size_t length)
{
    ServerCertificate certificate = readCertificate(data, length);
    if (certificate.fingerprint.empty()) {
        certError_ = "cannot read the server certificate";
        return 0;
    }
    if (!options_.certificateCheck) {
        certError_ = "no policy for server certificates";
        return 0;
    }
    if (auto st = options_.certificateCheck(config_.Hostname, config_.Port, certificate); !st.ok()) {
        certError_ = st.error().message();
        return 0;
    }
    return 1;
}

// Channel events come on the session's own threads: the connecting one
// while freerdp_connect runs, later the event loop (dynamic channels are
// synchronous), so the renderer is never used from two threads.
void FreeRDPBackend::onChannelConnected(rdpContext* ctx, const ChannelConnectedEventArgs* e)
{
    if (!e || !e->name) return;
    if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
        clipboard_.Attach(static_cast<CliprdrClientContext*>(e->pInterface));
    } else if (std::strcmp(e->name, RDPGFX_DVC_CHANNEL_NAME) == 0 && ctx->gdi) {
        lib_->gdi_graphics_pipeline_init(ctx->gdi, static_cast<RdpgfxClientContext*>(e->pInterface));
    } else if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0 && e->pInterface) {
        // Usable once the server's caps say how large a desktop it takes.
        displayControl_ = static_cast<DispClientContext*>(e->pInterface);
        displayControl_->custom = this;
        displayControl_->DisplayControlCaps = &FreeRDPCallbacks::displayControlCaps;
        displayArea_ = 0;
    }
}

void FreeRDPBackend::onDisplayControlCaps(UINT32 maxMonitors, UINT32 areaFactorA, UINT32 areaFactorB)
{
    if (maxMonitors == 0) return;
    displayArea_ = static_cast<std::uint64_t>(areaFactorA) * areaFactorB;
}

void FreeRDPBackend::onChannelDisconnected(rdpContext* ctx, const ChannelDisconnectedEventArgs* e)
{
    if (!e || !e->name) return;
    if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) == 0) {
        displayControl_ = nullptr;
        displayArea_ = 0;
    }
    if (!ctx->gdi) return;
    if (std::strcmp(e->name, RDPGFX_DVC_CHANNEL_NAME) == 0)
        lib_->gdi_graphics_pipeline_uninit(ctx->gdi, static_cast<RdpgfxClientContext*>(e->pInterface));
}

FreeRDPBackend::FreeRDPBackend(FreeRDPOptions options)
    : options_(std::move(options)), buffer_(std::make_shared<PixelBuffer>(0, 0)),
      clipboard_([this](const std::string& why) { fail(why); })
{
}

FreeRDPBackend::~FreeRDPBackend() { (void)Disconnect(); }

void FreeRDPBackend::SetEvents(BackendEvents events)
{
    clipboard_.SetReceiver(std::move(events.clipboard));
    MutexLock lock(mu_);
    closed_ = std::move(events.closed);
}

std::string FreeRDPBackend::lastError() const
{
    rdpContext* ctx = context();
    if (!ctx) return "unknown error";
    const char* text = lib_->freerdp_get_last_error_string(lib_->freerdp_get_last_error(ctx));
    return text && *text ? text : "unknown error";
}

Status FreeRDPBackend::setBoolSetting(const char* name, bool v)
{
    SSIZE_T k = lib_->freerdp_settings_get_key_for_name(name);
    if (k < 0) return Error(std::string("unknown FreeRDP setting ") + name);
    lib_->freerdp_settings_set_bool(context()->settings, static_cast<FreeRDP_Settings_Keys_Bool>(k), v ? TRUE : FALSE);
    return ok();
}

Status FreeRDPBackend::writeSettings(const RDPConfig& c)
{
    rdpSettings* settings = context()->settings;
    // The lambdas run here, under mu_.
    auto key = [&](const char* name) REQUIRES(mu_) -> Result<SSIZE_T> {
        SSIZE_T k = lib_->freerdp_settings_get_key_for_name(name);
        if (k < 0) return Error(std::string("unknown FreeRDP setting ") + name);
        return k;
    };
    auto setString = [&](const char* name, const std::string& v) REQUIRES(mu_) -> Status {
        auto k = TRY(key(name));
        // A text with a NUL inside would be cut short silently: refuse it.
        if (v.find('\0') != std::string::npos) return Error(std::string(name) + " contains a NUL character");
        lib_->freerdp_settings_set_string(settings, static_cast<FreeRDP_Settings_Keys_String>(k), v.c_str());
        return ok();
    };
    auto setUInt = [&](const char* name, std::uint32_t v) REQUIRES(mu_) -> Status {
        auto k = TRY(key(name));
        lib_->freerdp_settings_set_uint32(settings, static_cast<FreeRDP_Settings_Keys_UInt32>(k), v);
        return ok();
    };
    auto setBool = [&](const char* name, bool v) REQUIRES(mu_) { return setBoolSetting(name, v); };

    TRY_STATUS(setString("FreeRDP_ServerHostname", c.Hostname));
    TRY_STATUS(setUInt("FreeRDP_ServerPort", static_cast<std::uint32_t>(c.Port)));
    TRY_STATUS(setString("FreeRDP_Username", c.Username));
    TRY_STATUS(setString("FreeRDP_Password", c.Password));
    if (!c.Domain.empty()) TRY_STATUS(setString("FreeRDP_Domain", c.Domain));
    TRY_STATUS(setUInt("FreeRDP_DesktopWidth", static_cast<std::uint32_t>(c.Width)));
    TRY_STATUS(setUInt("FreeRDP_DesktopHeight", static_cast<std::uint32_t>(c.Height)));
    TRY_STATUS(setUInt("FreeRDP_ColorDepth", static_cast<std::uint32_t>(c.ColorDepth)));
    // "nla" prefers NLA and lets the server settle for TLS. Legacy RDP
    // security (nothing to verify) only when asked for by name: it is never
    // offered otherwise, so negotiation cannot fall back to it.
    const SecurityMode mode = TRY(securityMode(c.Security));
    const bool rdp = mode == SecurityMode::Rdp, tls = mode == SecurityMode::Tls, nla = mode == SecurityMode::Nla;
    TRY_STATUS(setBool("FreeRDP_NlaSecurity", nla));
    TRY_STATUS(setBool("FreeRDP_TlsSecurity", nla || tls));
    TRY_STATUS(setBool("FreeRDP_RdpSecurity", rdp));
    TRY_STATUS(setBool("FreeRDP_UseRdpSecurityLayer", rdp));
    TRY_STATUS(setBool("FreeRDP_ExtSecurity", false));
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
    // The display control channel, on the same dynamic channels: the
    // desktop follows the tab's size on a server that offers it.
    TRY_STATUS(setBool("FreeRDP_SupportDisplayControl", graphicsPipeline_));
    if (graphicsPipeline_) {
        TRY_STATUS(setBool("FreeRDP_SupportDynamicChannels", true));
        TRY_STATUS(setBool("FreeRDP_SynchronousDynamicChannels", true));
        TRY_STATUS(setBool("FreeRDP_GfxH264", false));
        TRY_STATUS(setBool("FreeRDP_GfxAVC444", false));
        TRY_STATUS(setBool("FreeRDP_GfxAVC444v2", false));
        const char* const gfx[] = {"rdpgfx"};
        if (!lib_->freerdp_client_add_dynamic_channel(settings, 1, gfx)) return Error("cannot add the graphics channel");
        const char* const disp[] = {DISP_CHANNEL_NAME};
        if (!lib_->freerdp_client_add_dynamic_channel(settings, 1, disp)) return Error("cannot add the display control channel");
    }
    return ok();
}

Status FreeRDPBackend::Connect(const RDPConfig& config)
{
    MutexLock life(lifeMu_);
    MutexLock lock(mu_);
    if (connected_ || instance_) return Error("already connected");
    lib_ = TRY(FreeRDPLibrary::Load(options_.libraries));
    config_ = config;
    secureWipe(config_.Password); // FreeRDP's settings take it from config below
    certError_.clear();
    {
        MutexLock failLock(failMu_);
        failed_ = false;
        failure_.clear();
    }
    ended_ = false;
    stop_ = false;

    instance_ = FreeRDPInstance(lib_);
    if (!instance_) return Error("freerdp_new failed: out of memory");
    instance_->PreConnect = &FreeRDPCallbacks::preConnect;
    instance_->PostConnect = &FreeRDPCallbacks::postConnect;
    instance_->LoadChannels = &FreeRDPCallbacks::loadChannels;
    instance_->VerifyX509Certificate = &FreeRDPCallbacks::verifyX509;

    if (!instance_.newContext(sizeof(BackendContext))) return abandonConnect(Error("freerdp_context_new failed"));
    reinterpret_cast<BackendContext*>(instance_->context)->backend = this;
    if (!instance_->context->settings) return abandonConnect(Error("freerdp settings is null after context_new"));
    if (!instance_->context->input) return abandonConnect(Error("freerdp input is null after context_new"));
    if (auto st = writeSettings(config); !st.ok()) return abandonConnect(std::move(st).error());

    wake_ = WinPREvent(lib_);
    if (!wake_) return abandonConnect(Error("cannot create the wake-up event"));

    if (!lib_->freerdp_connect(instance_.get())) {
        std::string why = failure();
        if (why.empty()) why = certError_.empty() ? lastError() : certError_;
        return abandonConnect(Error("freerdp_connect failed: " + why));
    }
    connected_ = true;
    lastPublish_ = std::chrono::steady_clock::now();
    loop_ = std::thread([this] { eventLoop(); });
    return ok();
}

Status FreeRDPBackend::abandonConnect(Error e)
{
    teardown();
    return e;
}

void FreeRDPBackend::teardown()
{
    clipboard_.Detach();
    if (instance_) {
        // Channels stop before the renderer goes, as FreeRDP's own clients
        // do it. A failed freerdp_connect has disconnected by itself.
        if (connected_) lib_->freerdp_disconnect(instance_.get());
        if (gdiReady_) lib_->gdi_free(instance_.get());
    }
    gdiReady_ = false;
    displayControl_ = nullptr; // went with the channels
    displayArea_ = 0;
    instance_.reset(); // the context, then the instance
    wake_.reset();
    connected_ = false;
    pending_.clear();
}

void FreeRDPBackend::publish()
{
    rdpContext* ctx = context();
    if (pending_.empty() || !gdiReady_ || !ctx || !ctx->gdi) return;
    rdpGdi* gdi = ctx->gdi;
    buffer_->Publish(gdi->primary_buffer, static_cast<int>(gdi->width), static_cast<int>(gdi->height),
        static_cast<int>(gdi->stride), pending_, PixelBuffer::Order::BGRA);
    pending_.clear();
    lastPublish_ = std::chrono::steady_clock::now();
    published_.fetch_add(1, std::memory_order_relaxed);
}

void FreeRDPBackend::eventLoop()
{
    // Both stay until teardown, which waits for this thread first.
    const FreeRDPLibrary* lib;
    HANDLE wake;
    {
        MutexLock lock(mu_);
        lib = lib_.get();
        wake = wake_.get();
    }
    // Nothing thrown here may end the process: it ends this session.
    auto onFailure = [this](const std::string& why) { fail(why); };
    std::string reason = guardCallback("event loop", std::string(), onFailure, [&] { return runLoop(lib, wake); });
    if (std::string why = failure(); !why.empty()) reason = why;
    // Told once, and only when the connection ended by itself: a Disconnect
    // sets stop_ under mu_ first.
    std::function<void(const std::string&)> closed;
    std::string host;
    {
        MutexLock lock(mu_);
        if (stop_.load()) return;
        ended_ = true;
        closed = closed_;
        host = config_.Hostname;
    }
    buffer_->Close();
    guardCallback("session end", 0, [](const std::string&) {}, [&] {
        log::info("RDP connection ended", {{"host", host}, {"reason", reason}});
        if (closed) closed(reason);
        return 0;
    });
}

std::string FreeRDPBackend::runLoop(const FreeRDPLibrary* lib, HANDLE wake)
{
    using namespace std::chrono;
    while (!stop_.load()) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count;
        DWORD timeout = 1000;
        {
            MutexLock lock(mu_);
            count = lib->freerdp_get_event_handles(context(), handles, MAXIMUM_WAIT_OBJECTS - 1);
            if (!pending_.empty()) {
                auto due = lastPublish_ + options_.framePace - steady_clock::now();
                // Rounded up: a wait of 0 ms short of the publish would spin.
                timeout = static_cast<DWORD>(std::max<long long>(0, ceil<milliseconds>(due).count()));
            }
        }
        if (count == 0) return "freerdp_get_event_handles failed";
        handles[count++] = wake;
        lib->WaitForMultipleObjects(count, handles, FALSE, timeout);
        if (stop_.load()) break;

        MutexLock lock(mu_);
        const bool failed = !lib->freerdp_check_event_handles(context()) || lib->freerdp_shall_disconnect_context(context());
        // A callback that failed may have left FreeRDP running; its reason
        // ends the session all the same.
        if (failed || !failure().empty()) {
            std::string reason = lastError();
            if (reason == "unknown error" || reason.find("Success") != std::string::npos) reason = "connection closed by the server";
            publish();
            return reason;
        }
        if (!pending_.empty() && steady_clock::now() >= lastPublish_ + options_.framePace) publish();
    }
    return {};
}

Status FreeRDPBackend::Disconnect()
{
    MutexLock life(lifeMu_);
    {
        MutexLock lock(mu_);
        if (!instance_) return ok();
        stop_ = true;
        wake_.set();
    }
    if (loop_.joinable()) loop_.join();
    MutexLock lock(mu_);
    teardown();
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
    MutexLock lock(mu_);
    return connected_ && !ended_;
}

Status FreeRDPBackend::SendMouseEvent(int x, int y, std::uint32_t flags)
{
    MutexLock lock(mu_);
    if (!connected_ || ended_ || !context()->input) return Error("not connected");
    lib_->freerdp_input_send_mouse_event(context()->input, static_cast<UINT16>(mouseFlags(flags)),
        static_cast<UINT16>(std::max(x, 0)), static_cast<UINT16>(std::max(y, 0)));
    return ok();
}

Status FreeRDPBackend::SendKeyEvent(std::uint32_t scancode, bool pressed)
{
    MutexLock lock(mu_);
    if (!connected_ || ended_ || !context()->input) return Error("not connected");
    KeyEvent k = keyEvent(scancode, pressed);
    lib_->freerdp_input_send_keyboard_event(context()->input, k.flags, k.code);
    return ok();
}

Status FreeRDPBackend::SetVisible(bool visible)
{
    MutexLock lock(mu_);
    rdpContext* ctx = context();
    if (!connected_ || ended_ || !ctx || !ctx->update) return Error("not connected");
    rdpUpdate* update = ctx->update;
    if (!update->SuppressOutput) return ok(); // nothing to tell this server
    rdpGdi* gdi = ctx->gdi;
    RECTANGLE_16 whole{0, 0, static_cast<UINT16>(gdi ? gdi->width : 0), static_cast<UINT16>(gdi ? gdi->height : 0)};
    // Shown again: the server resends the area, so the picture is current.
    if (!update->SuppressOutput(ctx, visible ? 1 : 0, visible ? &whole : nullptr))
        return Error(visible ? "resume display updates failed" : "suppress display updates failed");
    return ok();
}

Status FreeRDPBackend::Resize(int width, int height)
{
    MutexLock lock(mu_);
    if (!connected_ || ended_) return Error("not connected");
    if (!displayControl_ || displayArea_ == 0 || !displayControl_->SendMonitorLayout)
        return Error("the server cannot change the desktop's size");
    if (width < DISPLAY_CONTROL_MIN_MONITOR_WIDTH || width > DISPLAY_CONTROL_MAX_MONITOR_WIDTH ||
        height < DISPLAY_CONTROL_MIN_MONITOR_HEIGHT || height > DISPLAY_CONTROL_MAX_MONITOR_HEIGHT)
        return Error("a desktop of " + std::to_string(width) + " x " + std::to_string(height) + " is outside what RDP allows (" +
                     std::to_string(DISPLAY_CONTROL_MIN_MONITOR_WIDTH) + " to " + std::to_string(DISPLAY_CONTROL_MAX_MONITOR_WIDTH) +
                     " on each side)");
    // The protocol takes even widths only.
    width &= ~1;
    if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > displayArea_)
        return Error("the server takes desktops of at most " + std::to_string(displayArea_) + " pixels");
    rdpGdi* gdi = context()->gdi;
    if (gdi && static_cast<int>(gdi->width) == width && static_cast<int>(gdi->height) == height) return ok();
    DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
    layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
    layout.Width = static_cast<UINT32>(width);
    layout.Height = static_cast<UINT32>(height);
    layout.Orientation = ORIENTATION_LANDSCAPE;
    layout.DesktopScaleFactor = 100;
    layout.DeviceScaleFactor = 100;
    // Physical size at 96 dots per inch, in millimetres.
    layout.PhysicalWidth = static_cast<UINT32>(std::clamp(width * 254 / 960, DISPLAY_CONTROL_MIN_PHYSICAL_MONITOR_WIDTH, DISPLAY_CONTROL_MAX_PHYSICAL_MONITOR_WIDTH));
    layout.PhysicalHeight = static_cast<UINT32>(std::clamp(height * 254 / 960, DISPLAY_CONTROL_MIN_PHYSICAL_MONITOR_HEIGHT, DISPLAY_CONTROL_MAX_PHYSICAL_MONITOR_HEIGHT));
    if (displayControl_->SendMonitorLayout(displayControl_, 1, &layout) != CHANNEL_RC_OK)
        return Error("the server did not take the new desktop size");
    return ok();
}

Status FreeRDPBackend::SendClipboard(const std::string& text)
{
    MutexLock lock(mu_);
    if (!connected_ || ended_) return Error("not connected");
    return clipboard_.Offer(text);
}

} // namespace tarnel::rdp

// The project's own small RDP server, for the tests and benchmarks that
// need what the shadow server lacks: a clipboard channel, the display
// control channel, and a desktop that sends only what changed. Built on
// FreeRDP's server library (test only; the program itself links nothing of
// FreeRDP). TLS without a login, one client at a time; its desktop is still
// unless asked to draw.
//
//   rdp_clipboard_server PORT CERT.pem KEY.pem OFFER RECEIVED [OPTION...]
//
// Offers the text OFFER as the server's clipboard once the client's channel
// is up, and writes whatever text the client puts on the clipboard to the
// file RECEIVED (replaced each time). Options:
//
//   --offer-bytes N  the first answer is N bytes of text ("x" in UTF-16)
//                    instead; the server then offers again, and OFFER is
//                    the answer from then on
//   --resize WxH     once the client is active, resizes the desktop to W x H
//   --display-control  offers the display control channel and resizes the
//                    desktop to each layout the client sends (an animated
//                    one by resetting the graphics pipeline's graphics,
//                    and its animation starts again)
//   --rdp-security   legacy RDP security only (no TLS, no NLA)
//   --animate small|full  draws the animation of support/rdp_animation.h,
//                    sending only the rectangles each frame changed
//   --pictures bitmaps|gfx  how: bitmap updates (the default) or the
//                    graphics pipeline, paced by the client's acknowledgements
//   --fps N          at most N frames a second (default 60)
//   --frames N       stops after N frames (default: never)
//   --frame-count FILE  keeps in FILE the number of frames the client has
//                    been sent, for benchmarks comparing clients
//   --draw-while-hidden N  once the client suppresses the output, draws N
//                    more frames of the animation (an animated desktop only)
//
// A client that suppresses the output is sent no pictures, as a real server
// does it; once it allows the output again it is sent the whole desktop.
// Both requests are written to the log as they came.

#include <freerdp/channels/channels.h>
#include <freerdp/channels/cliprdr.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/crypto/certificate.h>
#include <freerdp/crypto/privatekey.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/server/disp.h>
#include <freerdp/settings.h>
#include <winpr/synch.h>

#include "support/rdp_animation.h"
#include "support/rdp_server_pictures.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string certPath, keyPath, offer, receivedPath;
std::size_t offerBytes = 0;
UINT32 resizeWidth = 0, resizeHeight = 0;
bool rdpSecurity = false;
bool displayControl = false;
bool animate = false, graphicsPipeline = false;
tarnel::testing::Motion motion = tarnel::testing::Motion::Small;
double fps = 60;
std::uint64_t maxFrames = UINT64_MAX;
int frameCountFile = -1;
std::uint64_t drawWhileHidden = 0;
// Whether the client has the output suppressed, and whether it asked for the
// desktop again since; set by the peer's own loop (in CheckFileDescriptor).
bool suppressed = false, resendWanted = false;
// The size the client's last layout asked for (width << 32 | height), taken
// by the peer's loop; 0 when none waits.
std::atomic<std::uint64_t> layoutWanted{0};
// Channels may speak only once the client is active (after licensing).
std::atomic<bool> active{false};

std::vector<BYTE> utf16(const std::string& ascii)
{
    std::vector<BYTE> out;
    for (unsigned char c : ascii) out.push_back(c), out.push_back(0);
    out.push_back(0), out.push_back(0);
    return out;
}

void offerText(CliprdrServerContext* c)
{
    CLIPRDR_FORMAT format{};
    format.formatId = CF_UNICODETEXT;
    CLIPRDR_FORMAT_LIST mine{};
    mine.common.msgType = CB_FORMAT_LIST;
    mine.numFormats = 1;
    mine.formats = &format;
    c->ServerFormatList(c, &mine);
}

UINT clientCapabilities(CliprdrServerContext*, const CLIPRDR_CAPABILITIES*) { return CHANNEL_RC_OK; }

UINT clientFormatList(CliprdrServerContext* c, const CLIPRDR_FORMAT_LIST* list)
{
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.common.msgType = CB_FORMAT_LIST_RESPONSE;
    response.common.msgFlags = CB_RESPONSE_OK;
    c->ServerFormatListResponse(c, &response);
    bool text = false;
    for (UINT32 i = 0; i < list->numFormats; ++i) text = text || list->formats[i].formatId == CF_UNICODETEXT;
    if (text) {
        CLIPRDR_FORMAT_DATA_REQUEST request{};
        request.common.msgType = CB_FORMAT_DATA_REQUEST;
        request.requestedFormatId = CF_UNICODETEXT;
        c->ServerFormatDataRequest(c, &request);
    }
    // The client's first list (sent when the channel comes up): offer ours.
    static bool offered = false;
    if (!offered) {
        offered = true;
        offerText(c);
    }
    return CHANNEL_RC_OK;
}

UINT clientFormatListResponse(CliprdrServerContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) { return CHANNEL_RC_OK; }

UINT clientFormatDataRequest(CliprdrServerContext* c, const CLIPRDR_FORMAT_DATA_REQUEST*)
{
    static bool first = true;
    std::vector<BYTE> data;
    const bool large = first && offerBytes > 0;
    first = false;
    if (large) {
        data.resize(offerBytes / 2 * 2);
        for (std::size_t i = 0; i < data.size(); i += 2) data[i] = 'x';
    } else {
        data = utf16(offer);
    }
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.common.msgType = CB_FORMAT_DATA_RESPONSE;
    response.common.msgFlags = CB_RESPONSE_OK;
    response.common.dataLen = static_cast<UINT32>(data.size());
    response.requestedFormatData = data.data();
    UINT rc = c->ServerFormatDataResponse(c, &response);
    // The large text is followed by the small one: what the client makes of
    // that shows what it made of the first.
    if (large && rc == CHANNEL_RC_OK) offerText(c);
    return rc;
}

UINT clientFormatDataResponse(CliprdrServerContext*, const CLIPRDR_FORMAT_DATA_RESPONSE* r)
{
    if (!(r->common.msgFlags & CB_RESPONSE_OK)) return CHANNEL_RC_OK;
    // Raw UTF-16LE as received; the test decodes it.
    std::string tmp = receivedPath + ".tmp";
    std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(r->requestedFormatData), r->common.dataLen);
    std::rename(tmp.c_str(), receivedPath.c_str());
    return CHANNEL_RC_OK;
}

UINT clientLayout(DispServerContext*, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU* pdu)
{
    for (UINT32 i = 0; i < pdu->NumMonitors; ++i) {
        const auto& m = pdu->Monitors[i];
        if (m.Flags & DISPLAY_CONTROL_MONITOR_PRIMARY) layoutWanted = static_cast<std::uint64_t>(m.Width) << 32 | m.Height;
    }
    return CHANNEL_RC_OK;
}

BOOL suppressOutput(rdpContext*, BYTE allow, const RECTANGLE_16* area)
{
    if (allow && area)
        std::fprintf(stderr, "output allowed for %u,%u to %u,%u\n", area->left, area->top, area->right, area->bottom);
    else
        std::fprintf(stderr, allow ? "output allowed\n" : "output suppressed\n");
    suppressed = !allow;
    resendWanted = resendWanted || allow;
    return TRUE;
}

void servePeer(freerdp_peer* client)
{
    if (!freerdp_peer_context_new(client)) return;
    // FreeRDP drops a client that has read nothing for 9 s; a client built
    // with a sanitizer, on a loaded machine, has stalled that long. The
    // tests wait for signs, not clocks: the kernel's own limit stands.
    const int noLimit = 0;
    setsockopt(client->sockfd, IPPROTO_TCP, TCP_USER_TIMEOUT, &noLimit, sizeof noLimit);
    rdpSettings* s = client->context->settings;
    freerdp_settings_set_pointer_len(s, FreeRDP_RdpServerCertificate, freerdp_certificate_new_from_file(certPath.c_str()), 1);
    freerdp_settings_set_pointer_len(s, FreeRDP_RdpServerRsaKey, freerdp_key_new_from_file(keyPath.c_str()), 1);
    freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, rdpSecurity ? TRUE : FALSE);
    freerdp_settings_set_bool(s, FreeRDP_UseRdpSecurityLayer, rdpSecurity ? TRUE : FALSE);
    freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, rdpSecurity ? FALSE : TRUE);
    freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, FALSE);
    if (graphicsPipeline) freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, TRUE);
    client->PostConnect = [](freerdp_peer*) -> BOOL { return TRUE; };
    active = false;
    client->Activate = [](freerdp_peer*) -> BOOL {
        active = true;
        return TRUE;
    };
    client->Initialize(client);
    suppressed = resendWanted = false;
    client->context->update->SuppressOutput = suppressOutput;
    HANDLE vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
    CliprdrServerContext* cliprdr = nullptr;
    DispServerContext* disp = nullptr;
    bool resized = false;
    // The drawing: the whole desktop as the client should see it.
    using Clock = std::chrono::steady_clock;
    std::unique_ptr<tarnel::testing::PictureSender> pictures;
    std::vector<std::uint32_t> desktop;
    int width = 0, height = 0;
    std::uint64_t frame = 0, hiddenFrames = 0;
    bool wholeDesktop = true;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
    Clock::time_point nextFrame;
    for (;;) {
        HANDLE handles[MAXIMUM_WAIT_OBJECTS];
        DWORD count = client->GetEventHandles(client, handles, 32);
        if (count == 0) break;
        handles[count++] = WTSVirtualChannelManagerGetEventHandle(vcm);
        DWORD wait = 100;
        if (pictures && !suppressed && (frame < maxFrames || resendWanted)) {
            if (HANDLE ready = pictures->readyEvent()) handles[count++] = ready;
            // Until the next frame is due, or until the client is ready for
            // it (its event wakes the wait).
            // Rounded up: a wait of 0 ms short of the frame would spin.
            const auto due = std::chrono::ceil<std::chrono::milliseconds>(nextFrame - Clock::now()).count();
            if (pictures->ready()) wait = static_cast<DWORD>(std::clamp<long long>(due, 0, 100));
        }
        WaitForMultipleObjects(count, handles, FALSE, wait);
        // The dynamic channels start only once the client is active: what
        // the library would send earlier reaches a client whose channels
        // are not up yet, and is lost.
        if (!client->CheckFileDescriptor(client) || !WTSVirtualChannelManagerCheckFileDescriptorEx(vcm, active ? TRUE : FALSE)) break;
        if (resizeWidth && active && !resized) {
            resized = true;
            freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, resizeWidth);
            freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, resizeHeight);
            if (!client->context->update->DesktopResize(client->context)) std::fprintf(stderr, "resize failed\n");
        }
        if (displayControl && !disp && active && WTSVirtualChannelManagerGetDrdynvcState(vcm) == DRDYNVC_STATE_READY) {
            disp = disp_server_context_new(vcm);
            disp->rdpcontext = client->context;
            disp->MaxNumMonitors = 1;
            disp->MaxMonitorAreaFactorA = 8192;
            disp->MaxMonitorAreaFactorB = 8192;
            disp->DispMonitorLayout = clientLayout;
            if (disp->Open(disp) != CHANNEL_RC_OK || disp->DisplayControlCaps(disp) != CHANNEL_RC_OK)
                std::fprintf(stderr, "display control failed\n");
        }
        if (std::uint64_t wanted = layoutWanted.exchange(0); wanted && active) {
            freerdp_settings_set_uint32(s, FreeRDP_DesktopWidth, static_cast<UINT32>(wanted >> 32));
            freerdp_settings_set_uint32(s, FreeRDP_DesktopHeight, static_cast<UINT32>(wanted & 0xffffffffu));
            if (animate) {
                // Through the graphics pipeline, which resets the client's
                // graphics to the new size once it is up; the animation
                // starts again (--frames of them) on a fresh desktop of
                // that size.
                if (pictures) {
                    pictures->resized();
                    width = static_cast<int>(wanted >> 32), height = static_cast<int>(wanted & 0xffffffffu);
                    desktop.assign(static_cast<std::size_t>(width) * height, tarnel::testing::kAnimationBackground);
                    frame = 0;
                    wholeDesktop = true;
                }
            } else if (!client->context->update->DesktopResize(client->context)) {
                std::fprintf(stderr, "resize failed\n");
            }
        }
        if (animate && active && !pictures) {
            if (!graphicsPipeline)
                pictures = tarnel::testing::bitmapUpdatePictures(client->context);
            else if (WTSVirtualChannelManagerGetDrdynvcState(vcm) == DRDYNVC_STATE_READY)
                pictures = tarnel::testing::graphicsPipelinePictures(client->context, vcm);
            if (pictures) {
                width = static_cast<int>(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth));
                height = static_cast<int>(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight));
                desktop.assign(static_cast<std::size_t>(width) * height, tarnel::testing::kAnimationBackground);
                nextFrame = Clock::now();
            }
        }
        if (pictures && suppressed && hiddenFrames < drawWhileHidden) {
            // The desktop changes while nobody looks; the client is told none of it.
            for (; hiddenFrames < drawWhileHidden; ++hiddenFrames) tarnel::testing::drawAnimationFrame(desktop.data(), width, height, motion, frame++);
            std::fprintf(stderr, "%llu frames drawn while the output was suppressed\n", static_cast<unsigned long long>(hiddenFrames));
        }
        if (pictures && !suppressed && resendWanted && pictures->ready()) {
            resendWanted = false;
            if (!pictures->send(desktop.data(), width, height, {{0, 0, width, height}})) {
                std::fprintf(stderr, "sending the desktop again failed\n");
                break;
            }
        }
        if (pictures && !suppressed && frame < maxFrames && Clock::now() >= nextFrame && pictures->ready()) {
            auto changed = tarnel::testing::drawAnimationFrame(desktop.data(), width, height, motion, frame++);
            // The client's first frame, and its first after a resize, is the
            // whole desktop, background and all.
            if (std::exchange(wholeDesktop, false)) changed = {{0, 0, width, height}};
            if (!pictures->send(desktop.data(), width, height, changed)) {
                std::fprintf(stderr, "sending frame %llu failed\n", static_cast<unsigned long long>(frame));
                break;
            }
            if (frameCountFile >= 0) {
                char text[24];
                const int n = std::snprintf(text, sizeof text, "%20llu\n", static_cast<unsigned long long>(frame));
                if (pwrite(frameCountFile, text, static_cast<std::size_t>(n), 0) != n) std::perror("frame count");
            }
            // Behind (a slow client): the next frame goes as soon as it can,
            // with no burst to catch up.
            nextFrame = std::max(nextFrame + period, Clock::now());
        }
        if (!cliprdr && active && WTSVirtualChannelManagerIsChannelJoined(vcm, CLIPRDR_SVC_CHANNEL_NAME)) {
            cliprdr = cliprdr_server_context_new(vcm);
            cliprdr->rdpcontext = client->context;
            cliprdr->autoInitializationSequence = TRUE;
            cliprdr->useLongFormatNames = TRUE;
            cliprdr->ClientCapabilities = clientCapabilities;
            cliprdr->ClientFormatList = clientFormatList;
            cliprdr->ClientFormatListResponse = clientFormatListResponse;
            cliprdr->ClientFormatDataRequest = clientFormatDataRequest;
            cliprdr->ClientFormatDataResponse = clientFormatDataResponse;
            cliprdr->Start(cliprdr);
        }
    }
    pictures.reset(); // closes the graphics pipeline's channel and thread
    if (disp) disp_server_context_free(disp); // closes its channel and thread
    if (cliprdr) {
        cliprdr->Stop(cliprdr);
        cliprdr_server_context_free(cliprdr);
    }
    WTSCloseServer(vcm);
    client->Disconnect(client);
    freerdp_peer_context_free(client);
    freerdp_peer_free(client);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s PORT CERT KEY OFFER RECEIVED [OPTION...]\n", argv[0]);
        return 2;
    }
    certPath = argv[2], keyPath = argv[3], offer = argv[4], receivedPath = argv[5];
    for (int i = 6; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--offer-bytes" && i + 1 < argc) {
            offerBytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--resize" && i + 1 < argc &&
                   std::sscanf(argv[++i], "%ux%u", &resizeWidth, &resizeHeight) == 2) {
        } else if (option == "--display-control") {
            displayControl = true;
        } else if (option == "--rdp-security") {
            rdpSecurity = true;
        } else if (option == "--animate" && i + 1 < argc && (argv[i + 1] == std::string("small") || argv[i + 1] == std::string("full"))) {
            animate = true;
            motion = argv[++i] == std::string("full") ? tarnel::testing::Motion::Full : tarnel::testing::Motion::Small;
        } else if (option == "--pictures" && i + 1 < argc && (argv[i + 1] == std::string("bitmaps") || argv[i + 1] == std::string("gfx"))) {
            graphicsPipeline = argv[++i] == std::string("gfx");
        } else if (option == "--fps" && i + 1 < argc && (fps = std::atof(argv[++i])) > 0) {
        } else if (option == "--draw-while-hidden" && i + 1 < argc) {
            drawWhileHidden = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--frames" && i + 1 < argc) {
            maxFrames = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--frame-count" && i + 1 < argc) {
            if ((frameCountFile = open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
                std::perror(argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (animate && (resizeWidth || (displayControl && !graphicsPipeline))) {
        std::fprintf(stderr, "an animated desktop changes its size only through the graphics pipeline: --animate goes without --resize,"
                             " and with --display-control only with --pictures gfx\n");
        return 2;
    }
    WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
    freerdp_listener* listener = freerdp_listener_new();
    listener->PeerAccepted = [](freerdp_listener*, freerdp_peer* client) -> BOOL {
        std::thread(servePeer, client).detach();
        return TRUE;
    };
    if (!listener->Open(listener, "127.0.0.1", static_cast<UINT16>(std::atoi(argv[1])))) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    for (;;) {
        HANDLE handles[32];
        DWORD count = listener->GetEventHandles(listener, handles, 32);
        if (count == 0) break;
        WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        if (!listener->CheckFileDescriptor(listener)) break;
    }
    return 0;
}

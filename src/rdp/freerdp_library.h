#pragma once
// FreeRDP 3, loaded at run time by file name. Nothing of FreeRDP is linked:
// without the library the program runs on and only RDP connects fail.
// Procedure types come from the installed headers, so a mismatch shows at
// compile time.

#include "base/error.h"

#include <freerdp/addin.h>
#include <freerdp/channels/channels.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/gfx.h>
#include <freerdp/input.h>
#include <freerdp/settings.h>
#include <winpr/collections.h>
#include <winpr/synch.h>

#include <cstddef>
#include <memory>
#include <string>

namespace tarnel::rdp {

struct LibraryNames {
    std::string core = "libfreerdp3.so.3";
    std::string client = "libfreerdp-client3.so.3"; // channels (clipboard); optional
    std::string winpr = "libwinpr3.so.3";
};

struct FreeRDPLibrary {
#define TARNEL_FREERDP_PROC(name) decltype(&::name) name = nullptr
    // libfreerdp3
    TARNEL_FREERDP_PROC(freerdp_new);
    TARNEL_FREERDP_PROC(freerdp_free);
    TARNEL_FREERDP_PROC(freerdp_context_new);
    TARNEL_FREERDP_PROC(freerdp_context_free);
    TARNEL_FREERDP_PROC(freerdp_connect);
    TARNEL_FREERDP_PROC(freerdp_disconnect);
    TARNEL_FREERDP_PROC(freerdp_get_event_handles);
    TARNEL_FREERDP_PROC(freerdp_check_event_handles);
    TARNEL_FREERDP_PROC(freerdp_shall_disconnect_context);
    TARNEL_FREERDP_PROC(freerdp_get_last_error);
    TARNEL_FREERDP_PROC(freerdp_get_last_error_string);
    TARNEL_FREERDP_PROC(freerdp_settings_get_key_for_name);
    TARNEL_FREERDP_PROC(freerdp_settings_set_string);
    TARNEL_FREERDP_PROC(freerdp_settings_set_uint32);
    TARNEL_FREERDP_PROC(freerdp_settings_set_bool);
    TARNEL_FREERDP_PROC(freerdp_settings_get_uint32);
    TARNEL_FREERDP_PROC(gdi_init);
    TARNEL_FREERDP_PROC(gdi_free);
    TARNEL_FREERDP_PROC(gdi_resize);
    TARNEL_FREERDP_PROC(gdi_graphics_pipeline_init);
    TARNEL_FREERDP_PROC(gdi_graphics_pipeline_uninit);
    TARNEL_FREERDP_PROC(freerdp_input_send_mouse_event);
    TARNEL_FREERDP_PROC(freerdp_input_send_keyboard_event);
    TARNEL_FREERDP_PROC(freerdp_register_addin_provider);
    TARNEL_FREERDP_PROC(freerdp_channels_client_load_ex);
    // libfreerdp-client3 (null when that library is missing)
    TARNEL_FREERDP_PROC(freerdp_channels_load_static_addin_entry);
    TARNEL_FREERDP_PROC(freerdp_client_add_dynamic_channel);
    // libwinpr3
    TARNEL_FREERDP_PROC(CreateEventA);
    TARNEL_FREERDP_PROC(SetEvent);
    TARNEL_FREERDP_PROC(CloseHandle);
    TARNEL_FREERDP_PROC(WaitForMultipleObjects);
    TARNEL_FREERDP_PROC(PubSub_Subscribe);
#undef TARNEL_FREERDP_PROC

    bool hasChannels() const { return freerdp_channels_load_static_addin_entry != nullptr; }
    // The graphics pipeline rides on the dynamic channels of the client library.
    bool hasGraphicsPipeline() const { return hasChannels() && freerdp_client_add_dynamic_channel != nullptr; }

    // Loads one static virtual channel (for example "cliprdr") into a
    // connection about to start; false when it is not built into the library.
    bool loadChannel(rdpChannels* channels, rdpSettings* settings, const char* name) const;

    // Loads (once per set of names) and resolves every procedure; the
    // libraries stay loaded for the life of the process.
    static Result<std::shared_ptr<const FreeRDPLibrary>> Load(const LibraryNames& names);
};

// Owns one freerdp instance from freerdp_new to freerdp_free, and the context
// made for it. Move-only: whatever path a connection takes, both are freed
// once, the context first.
class FreeRDPInstance {
public:
    FreeRDPInstance() = default;
    // freerdp_new; empty when that fails (out of memory).
    explicit FreeRDPInstance(std::shared_ptr<const FreeRDPLibrary> lib);
    FreeRDPInstance(FreeRDPInstance&& other) noexcept;
    FreeRDPInstance& operator=(FreeRDPInstance&& other) noexcept;
    FreeRDPInstance(const FreeRDPInstance&) = delete;
    FreeRDPInstance& operator=(const FreeRDPInstance&) = delete;
    ~FreeRDPInstance() { reset(); }

    freerdp* get() const { return instance_; }
    freerdp* operator->() const { return instance_; }
    explicit operator bool() const { return instance_ != nullptr; }

    // freerdp_context_new with contextSize bytes, zeroed, for a context that
    // begins with its rdpContext. A failed one leaves no context behind.
    bool newContext(std::size_t contextSize);
    // The context, then the instance; an empty owner is left.
    void reset();

private:
    std::shared_ptr<const FreeRDPLibrary> lib_;
    freerdp* instance_ = nullptr;
};

// Owns a winpr event from CreateEventA to CloseHandle. Manual reset, as
// winpr has no auto-reset events.
class WinPREvent {
public:
    WinPREvent() = default;
    // Not set at first; empty when it cannot be made.
    explicit WinPREvent(std::shared_ptr<const FreeRDPLibrary> lib);
    WinPREvent(WinPREvent&& other) noexcept;
    WinPREvent& operator=(WinPREvent&& other) noexcept;
    WinPREvent(const WinPREvent&) = delete;
    WinPREvent& operator=(const WinPREvent&) = delete;
    ~WinPREvent() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    bool set() const;
    void reset();

private:
    std::shared_ptr<const FreeRDPLibrary> lib_;
    HANDLE handle_ = nullptr;
};

} // namespace tarnel::rdp

/*
 * Loads FreeRDP, WinPR and the FreeRDP client library at run time and collects their procedures in
 * one table of function pointers, through which the calls go. Load needs the core and WinPR
 * libraries but carries on without the client one, whose absence shows later as null pointers that
 * loadChannel tests. The instance and event owners each hold a shared reference to the table, so
 * the procedures that free their handles stay reachable until the handle is gone.
 */
#include "rdp/freerdp_library.h"

#include "base/log.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

namespace tarnel::rdp {
namespace {

Result<void*> open(const std::string& name)
{
    // RTLD_LOCAL: FreeRDP's symbols stay out of the program's namespace.
    void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // Read at once, as another dl call would replace the text. It may be null, which must not
        // be appended to a std::string.
        const char* why = ::dlerror();
        return Error("load " + name + ": " + (why ? why : "unknown error"));
    }
    return h;
}

template <typename F>
Status resolve(void* lib, const std::string& libName, const char* name, F& out)
{
    ::dlerror();
    void* p = ::dlsym(lib, name);
    // A null address counts as missing, since the table's entries are there to be called. On
    // failure the output pointer is left as it was.
    if (!p) return Error("load " + libName + ": procedure " + name + " not found");
    out = reinterpret_cast<F>(p);
    return ok();
}

} // namespace

Result<std::shared_ptr<const FreeRDPLibrary>> FreeRDPLibrary::Load(const LibraryNames& names)
{
    // The lock is held for the whole load, so two threads asking first for the same names get one
    // table.
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const FreeRDPLibrary>> loaded;
    // The newline keeps the names apart: "ab" and "c" would otherwise give the same key as "a" and
    // "bc".
    const std::string key = names.core + "\n" + names.client + "\n" + names.winpr;
    std::lock_guard lock(mu);
    if (auto it = loaded.find(key); it != loaded.end()) return it->second;

    auto lib = std::make_shared<FreeRDPLibrary>();
    // FreeRDP is not a dependency of the package (only recommended), so its
    // absence is told in words a person can act on.
    auto needed = [](const Error& e) {
        return Error("remote desktops need FreeRDP 3: install the libfreerdp-client3-3 package (" + e.message() + ")");
    };
    auto winpr = open(names.winpr);
    if (!winpr.ok()) return needed(winpr.error());
    auto core = open(names.core);
    if (!core.ok()) return needed(core.error());
// One name serves as both symbol and member: CORE(gdi_init) looks up "gdi_init" and stores it in
// lib->gdi_init, so a member must be spelled exactly like the export.
#define CORE(name) TRY_STATUS(resolve(*core, names.core, #name, lib->name))
#define WINPR(name) TRY_STATUS(resolve(*winpr, names.winpr, #name, lib->name))
    CORE(freerdp_new);
    CORE(freerdp_free);
    CORE(freerdp_context_new);
    CORE(freerdp_context_free);
    CORE(freerdp_connect);
    CORE(freerdp_disconnect);
    CORE(freerdp_get_event_handles);
    CORE(freerdp_check_event_handles);
    CORE(freerdp_shall_disconnect_context);
    CORE(freerdp_get_last_error);
    CORE(freerdp_get_last_error_string);
    CORE(freerdp_settings_get_key_for_name);
    CORE(freerdp_settings_set_string);
    CORE(freerdp_settings_set_uint32);
    CORE(freerdp_settings_set_bool);
    CORE(freerdp_settings_get_uint32);
    CORE(gdi_init);
    CORE(gdi_free);
    CORE(gdi_resize);
    CORE(gdi_graphics_pipeline_init);
    CORE(gdi_graphics_pipeline_uninit);
    CORE(freerdp_input_send_mouse_event);
    CORE(freerdp_input_send_keyboard_event);
    CORE(freerdp_register_addin_provider);
    CORE(freerdp_channels_client_load_ex);
    WINPR(CreateEventA);
    WINPR(SetEvent);
    WINPR(CloseHandle);
    WINPR(WaitForMultipleObjects);
    WINPR(PubSub_Subscribe);
#undef CORE
#undef WINPR

    // The channels are a bonus: a session without them has no clipboard.
    if (auto client = open(names.client); client.ok()) {
        auto st = resolve(*client, names.client, "freerdp_channels_load_static_addin_entry",
            lib->freerdp_channels_load_static_addin_entry);
        if (!st.ok()) {
            // Null is the mark loadChannel checks before it calls through this pointer.
            lib->freerdp_channels_load_static_addin_entry = nullptr;
            log::warn("FreeRDP client channels unavailable", {{"error", st.error()}});
        } else {
            // Done under the lock and before the table is handed out, so the provider is in place
            // before a caller can load a channel.
            lib->freerdp_register_addin_provider(lib->freerdp_channels_load_static_addin_entry, 0);
            if (auto gfx = resolve(*client, names.client, "freerdp_client_add_dynamic_channel",
                    lib->freerdp_client_add_dynamic_channel);
                !gfx.ok()) {
                // Only this pointer is cleared; static channels still load without it.
                lib->freerdp_client_add_dynamic_channel = nullptr;
                log::warn("FreeRDP graphics pipeline unavailable", {{"error", gfx.error()}});
            }
        }
    } else {
        log::warn("FreeRDP client channels unavailable", {{"error", client.error()}});
    }

    // A missing core or WinPR library returned earlier and is not remembered, so a later call
    // tries again. A missing client library is remembered with the table: later calls with these
    // names get it without channels.
    loaded[key] = lib;
    return std::shared_ptr<const FreeRDPLibrary>(lib);
}

bool FreeRDPLibrary::loadChannel(rdpChannels* channels, rdpSettings* settings, const char* name) const
{
    if (!freerdp_channels_load_static_addin_entry) return false;
    // Asked for with ENTRYEX, the entry is of the Ex kind whatever its declared type.
    void* found = reinterpret_cast<void*>(freerdp_channels_load_static_addin_entry(
        name, nullptr, nullptr, FREERDP_ADDIN_CHANNEL_STATIC | FREERDP_ADDIN_CHANNEL_ENTRYEX));
    auto entry = reinterpret_cast<PVIRTUALCHANNELENTRYEX>(found);
    // The settings go in twice, the second time as the data passed to the channel's entry. Zero
    // means success.
    return entry && freerdp_channels_client_load_ex(channels, settings, entry, settings) == 0;
}

FreeRDPInstance::FreeRDPInstance(std::shared_ptr<const FreeRDPLibrary> lib) : lib_(std::move(lib))
{
    if (lib_) instance_ = lib_->freerdp_new();
}

FreeRDPInstance::FreeRDPInstance(FreeRDPInstance&& other) noexcept
    : lib_(std::move(other.lib_)), instance_(std::exchange(other.instance_, nullptr))
{
}

FreeRDPInstance& FreeRDPInstance::operator=(FreeRDPInstance&& other) noexcept
{
    if (this != &other) {
        // Must come before lib_ is replaced, because the old instance is freed through the old
        // table.
        reset();
        lib_ = std::move(other.lib_);
        instance_ = std::exchange(other.instance_, nullptr);
    }
    return *this;
}

bool FreeRDPInstance::newContext(std::size_t contextSize)
{
    // FreeRDP allocates this many bytes and uses the start as its rdpContext, so a smaller size
    // would be overrun. An instance takes one context only.
    if (!instance_ || instance_->context || contextSize < sizeof(rdpContext)) return false;
    instance_->ContextSize = contextSize;
    // A failure frees what it made and leaves instance->context null.
    return lib_->freerdp_context_new(instance_) && instance_->context;
}

void FreeRDPInstance::reset()
{
    freerdp* instance = std::exchange(instance_, nullptr);
    if (!instance) return;
    // FreeRDP wants the context gone before the instance.
    if (instance->context) lib_->freerdp_context_free(instance);
    lib_->freerdp_free(instance);
}

WinPREvent::WinPREvent(std::shared_ptr<const FreeRDPLibrary> lib) : lib_(std::move(lib))
{
    // Manual reset, initially unsignalled: once set it stays signalled, so a wait that starts
    // after set() still returns at once.
    if (lib_) handle_ = lib_->CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

WinPREvent::WinPREvent(WinPREvent&& other) noexcept
    : lib_(std::move(other.lib_)), handle_(std::exchange(other.handle_, nullptr))
{
}

WinPREvent& WinPREvent::operator=(WinPREvent&& other) noexcept
{
    if (this != &other) {
        reset();
        lib_ = std::move(other.lib_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool WinPREvent::set() const { return handle_ && lib_->SetEvent(handle_); }

void WinPREvent::reset()
{
    // Clearing the handle first makes a second reset harmless. No thread may still be waiting on
    // it.
    if (HANDLE h = std::exchange(handle_, nullptr)) lib_->CloseHandle(h);
}

} // namespace tarnel::rdp

// The GTK 3 + WebKitGTK 4.1 realisation of the desktop shell.
//
// Threads: everything here runs on the GTK thread except the event queue's
// wake-up and the dispatcher's reply callbacks, which hop onto the GTK thread
// through g_idle_add (the one way onto it). Worker threads never touch GTK or
// WebKit.

#include "shell/application.h"

#include "base/fs.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/secret.h"
#include "bridge/dispatcher.h"
#include "shell/assets.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tarnel::shell {
namespace {

constexpr const char* scheme = "tarnel";
constexpr const char* origin = "tarnel://app";

// Only the app's own scripts run; xterm.js and CodeMirror set inline styles.
constexpr const char* contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-src 'none'";

// Before GTK opens the display: the program's name becomes the Wayland app id
// and the X11 class the desktop matches its entry by; the window's icon is
// the installed one of the same name.
bool openDisplay()
{
    static bool named = false; // GLib takes the application name once
    if (!named) {
        g_set_prgname(applicationId);
        g_set_application_name("Tarnel");
        named = true;
    }
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // After the init, which sets the class from the program's name.
    gdk_set_program_class(wmClass);
    gtk_window_set_default_icon_name(applicationId);
    return true;
}

// Event batches are capped so one script evaluation stays short, and at most
// this many are in flight, so a flood of output waits here (and merges into
// bigger batches) rather than piling up between the processes.
constexpr std::size_t maxBatchBytes = 1 << 20;
constexpr int maxEvaluationsInFlight = 4;

// WebKit draws through a DRM render node when the machine has a GPU. Without
// one its compositor runs on Mesa's software rasterizer, which redraws and
// rescales whole layers for every changed canvas and costs more CPU than
// painting only what changed; there the page is drawn without compositing.
bool gpuRenderNodePresent()
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return false;
}

// Runs f on the GTK thread.
void onGtkThread(std::function<void()> f)
{
    auto* boxed = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (void)runGuarded("window idle handler", *static_cast<std::function<void()>*>(p));
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool isWebAddress(const char* uri)
{
    if (!uri) return false;
    g_autofree char* s = g_uri_parse_scheme(uri);
    return s && (g_ascii_strcasecmp(s, "http") == 0 || g_ascii_strcasecmp(s, "https") == 0);
}

bool isAppAddress(const char* uri)
{
    return uri && g_str_has_prefix(uri, origin) && (uri[strlen(origin)] == '/' || uri[strlen(origin)] == '\0');
}

// "scheme://host" of an address, for the log: its path and query may carry
// what is not ours to keep.
std::string originOf(const char* uri)
{
    std::string_view u = uri ? uri : "";
    const auto scheme = u.find("://");
    if (scheme == std::string_view::npos) return std::string(u.substr(0, u.find_first_of(":?#")));
    return std::string(u.substr(0, u.find_first_of("/?#", scheme + 3)));
}

class GtkApplication final : public Application {
public:
    explicit GtkApplication(AppOptions options)
        : options_(std::move(options)), dispatcher_(*options_.registry),
          events_([this] { onGtkThread([this] { flushEvents(); }); })
    {
    }

    ~GtkApplication() override
    {
        if (view_) g_signal_handlers_disconnect_by_data(view_, this);
        if (ucm_) g_signal_handlers_disconnect_by_data(ucm_, this);
        if (context_) g_signal_handlers_disconnect_by_data(context_, this);
    }

    Status init()
    {
        if (!openDisplay()) return Error("cannot open display");
        automation_ = fs::env("TARNEL_AUTOMATION") == "1";

        context_ = webkit_web_context_new_ephemeral();
        webkit_web_context_set_sandbox_enabled(context_, TRUE);
        webkit_web_context_register_uri_scheme(context_, scheme, &GtkApplication::serveAsset, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        // The page's script and stylesheet carry crossorigin; without CORS on
        // the scheme WebKit drops the stylesheet's rules.
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        if (automation_) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(&GtkApplication::onAutomationStarted), this);
        }

        ucm_ = webkit_user_content_manager_new();
        g_signal_connect(ucm_, "script-message-with-reply-received::tarnel", G_CALLBACK(&GtkApplication::onMessage), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "tarnel", nullptr);
        return ok();
    }

    bridge::EventSink& events() override { return events_; }

    void createWindow(const WindowOptions& o) override
    {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
        g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkApplication::onDeleteEvent), this);
        g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkApplication::onFocusOut), this);

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm_,
            "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
        GdkRGBA bg{o.background[0] / 255.0, o.background[1] / 255.0, o.background[2] / 255.0, o.background[3] / 255.0};
        webkit_web_view_set_background_color(view_, &bg);

        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, automation_ ? TRUE : FALSE);
        // Under automation the page's console goes to standard output, where
        // the test harness keeps it.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_ ? TRUE : FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        if (!gpuRenderNodePresent())
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

        g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApplication::onDecidePolicy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkApplication::onLoadChanged), this);
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) { static_cast<GtkApplication*>(self)->quit(); }), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkApplication::onWebProcessTerminated), this);

        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        std::string address = std::string(origin) + (o.url.empty() || o.url[0] != '/' ? "/" : "") + o.url;
        webkit_web_view_load_uri(view_, address.c_str());
        gtk_widget_show_all(window_);
    }

    Status run() override
    {
        if (!window_) return Error("no window");
        gtk_main();
        return ok();
    }

    void quit() override
    {
        onGtkThread([this] {
            if (quitting_) return;
            quitting_ = true;
            if (window_) gtk_widget_destroy(window_); // "destroy" ends the main loop
            else gtk_main_quit();
        });
    }

    void openFile(std::string path, std::function<void(Status)> done) override
    {
        onGtkThread([path = std::move(path), done = std::move(done)] {
            g_autofree char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
            GError* err = nullptr;
            g_autoptr(GdkAppLaunchContext) launch = gdk_display_get_app_launch_context(gdk_display_get_default());
            if (uri && g_app_info_launch_default_for_uri(uri, G_APP_LAUNCH_CONTEXT(launch), &err)) return done(ok());
            Error e(err ? err->message : "the path cannot be made into an address");
            if (err) g_error_free(err);
            log::warn("failed to open a local copy", {{"error", e}});
            done(e);
        });
    }

    Status openURL(std::string url) override
    {
        if (!isWebAddress(url.c_str())) return Error("open url: only http and https addresses can be opened");
        // Under automation no browser is started: the tests read the
        // address through shell:LastOpenedURL and play the browser.
        onGtkThread([this, url = std::move(url)] {
            if (automation_) lastOpenedURL_ = url;
            else (void)openInBrowser(url);
        });
        return ok();
    }

private:
    // Assets ---------------------------------------------------------------

    static void serveAsset(WebKitURISchemeRequest* request, gpointer self_)
    {
        auto* self = static_cast<GtkApplication*>(self_);
        if (self->serveEndpoint(request)) return;
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<Asset> asset;
        if (isAppAddress(uri)) asset = findAsset(self->options_.assets, webkit_uri_scheme_request_get_path(request));
        if (!asset) {
            GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
            webkit_uri_scheme_request_finish_error(request, err);
            g_error_free(err);
            return;
        }
        GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", contentSecurityPolicy);
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        // The headers replace what the response had, the type included: set it last.
        soup_message_headers_append(headers, "Content-Type", asset->mimeType);
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
        webkit_uri_scheme_response_set_content_type(response, asset->mimeType);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Binary endpoints -------------------------------------------------------

    // A request for one of the back end's binary endpoints is handed to it and
    // answered when it replies; true when the request was one. Only GETs of
    // the page's own origin get through: a fetch from anywhere else carries
    // another Origin.
    bool serveEndpoint(WebKitURISchemeRequest* request)
    {
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!isAppAddress(uri)) return false;
        auto endpoint = options_.endpoints.find(webkit_uri_scheme_request_get_path(request));
        if (endpoint == options_.endpoints.end()) return false;

        bridge::BinaryRequest req;
        if (const char* q = std::strchr(uri, '?')) req.query = q + 1;
        if (auto hash = req.query.find('#'); hash != std::string::npos) req.query.resize(hash);
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
            soup_message_headers_foreach(headers, +[](const char* name, const char* value, gpointer data) {
                g_autofree char* lower = g_ascii_strdown(name, -1);
                static_cast<bridge::BinaryRequest*>(data)->headers[lower] = value;
            }, &req);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        auto originHeader = req.headers.find("origin");
        if ((method && std::strcmp(method, "GET") != 0) || (originHeader != req.headers.end() && originHeader->second != origin)) {
            finishEndpoint(request, bridge::BinaryResponse::refused(403));
            return true;
        }

        // Answered once: a second reply is dropped, and an endpoint that threw
        // before replying does not leave the page's fetch hanging.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto reply = [request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), answered](bridge::BinaryResponse r) {
            if (answered->exchange(true)) return;
            onGtkThread([request, r = std::move(r)]() mutable {
                finishEndpoint(request, std::move(r));
                g_object_unref(request);
            });
        };
        if (runGuarded("binary endpoint", [&] { endpoint->second(req, reply); }))
            reply(bridge::BinaryResponse::refused(500));
        return true;
    }

    static void finishEndpoint(WebKitURISchemeRequest* request, bridge::BinaryResponse r)
    {
        auto* body = new std::vector<std::uint8_t>(std::move(r.body));
        GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        soup_message_headers_append(headers, "Content-Type", r.contentType.c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
        webkit_uri_scheme_response_set_content_type(response, r.contentType.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Calls ----------------------------------------------------------------

    static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self_)
    {
        auto* self = static_cast<GtkApplication*>(self_);
        std::string text;
        if (jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            if (s) {
                text = s;
                secureWipe(s, std::strlen(s)); // a password or key may be in it
                g_free(s);
            }
        }
        bridge::json req = bridge::Dispatcher::parseRequest(text);
        secureWipe(text);
        webkit_script_message_reply_ref(reply);
        JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        auto answer = [reply, js](const bridge::Reply& r) {
            if (r.ok) {
                g_autoptr(GBytes) bytes = g_bytes_new(r.text.data(), r.text.size()); // not taken by JSC
                JSCValue* v = jsc_value_new_string_from_bytes(js, bytes);
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(reply, r.text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        };

        if (!req.is_discarded()) {
            const std::string name = req["name"].get<std::string>();
            if (name.rfind("shell:", 0) == 0) {
                self->callShell(name, req.value("args", bridge::json::array()), answer);
                return TRUE;
            }
        }
        self->dispatcher_.submit(std::move(req), [answer](bridge::Reply r) {
            onGtkThread([answer, r = std::move(r)] { answer(r); });
        });
        return TRUE;
    }

    // The shell's own operations, on the GTK thread. The clipboard answers
    // later; everything else at once.
    template <class Answer>
    void callShell(const std::string& name, const bridge::json& args, Answer answer)
    {
        if (name == "shell:ReadClipboard") {
            // The engine refuses the page's own clipboard read, so the page
            // asks the window: the text of the system clipboard, "" if none.
            gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                +[](GtkClipboard*, const gchar* text, gpointer data) {
                    std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                    (*a)(bridge::Reply::success(bridge::json(text ? text : "").dump()));
                },
                new Answer(std::move(answer)));
            return;
        }
        if (name == "shell:ChooseFiles") {
            chooseFiles(args, std::move(answer));
            return;
        }
        answer(callShellNow(name, args));
    }

    // The system's file chooser (the desktop's own through the portal where
    // there is one). Answers with the chosen absolute paths, [] when
    // cancelled. GTK picks files or a folder, never both in one dialog, so
    // "open" with allowFolders still picks files; "folder" picks a folder.
    template <class Answer>
    void chooseFiles(const bridge::json& args, Answer answer)
    {
        auto refuse = [&](const char* why) {
            answer(bridge::Reply::failure(bridge::errorReply(Error(why), "TypeError")));
        };
        if (!args.is_array() || args.size() != 1 || !args[0].is_object())
            return refuse("shell:ChooseFiles expects 1 argument, an object with mode and title");
        const auto& o = args[0];
        std::string mode = o.value("mode", "");
        std::string title = o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : "";
        GtkFileChooserAction action;
        if (mode == "open") action = GTK_FILE_CHOOSER_ACTION_OPEN;
        else if (mode == "save") action = GTK_FILE_CHOOSER_ACTION_SAVE;
        else if (mode == "folder") action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        else return refuse("shell:ChooseFiles: mode must be \"open\", \"save\" or \"folder\"");
        if (nextChosen_) {
            bridge::json paths = std::move(*nextChosen_);
            nextChosen_.reset();
            return answer(bridge::Reply::success(paths.dump()));
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window_), action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (mode == "open" && o.value("multiple", false)) gtk_file_chooser_set_select_multiple(chooser, TRUE);
        // Never the program's working folder: downloads start in Downloads, the rest at home.
        const char* start = mode == "open" ? nullptr : g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        if (!start || !g_file_test(start, G_FILE_TEST_IS_DIR)) start = g_get_home_dir();
        gtk_file_chooser_set_current_folder(chooser, start);
        if (mode == "save") {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (o.contains("suggestedName") && o["suggestedName"].is_string())
                gtk_file_chooser_set_current_name(chooser, o["suggestedName"].get<std::string>().c_str());
        }
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            std::unique_ptr<Answer> a(static_cast<Answer*>(data));
            bridge::json paths = bridge::json::array();
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList* n = names; n; n = n->next) paths.push_back(static_cast<const char*>(n->data));
                g_slist_free_full(names, g_free);
            }
            (*a)(bridge::Reply::success(paths.dump(-1, ' ', false, bridge::json::error_handler_t::replace)));
            g_object_unref(d);
        }), new Answer(std::move(answer)));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }

    bridge::Reply callShellNow(const std::string& name, const bridge::json& args)
    {
        if (name == "shell:WriteClipboard") {
            if (!args.is_array() || args.size() != 1 || !args[0].is_string())
                return bridge::Reply::failure(bridge::errorReply(Error("shell:WriteClipboard expects 1 argument, a text"), "TypeError"));
            const auto& text = args[0].get_ref<const std::string&>();
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
            return bridge::Reply::success("{}");
        }
        if (name == "shell:SetKeyboardGrab") {
            if (!args.is_array() || args.size() != 1 || !args[0].is_boolean())
                return bridge::Reply::failure(bridge::errorReply(Error("shell:SetKeyboardGrab expects 1 argument, a boolean"), "TypeError"));
            setKeyboardGrab(args[0].get<bool>());
            return bridge::Reply::success(bridge::json(keyboardGrabbed_).dump());
        }
        if (name == "shell:SetCloseGuard") {
            if (!args.is_array() || args.size() != 1 || !args[0].is_boolean())
                return bridge::Reply::failure(bridge::errorReply(Error("shell:SetCloseGuard expects 1 argument, a boolean"), "TypeError"));
            closeGuard_ = args[0].get<bool>();
            closeAskedAt_ = 0; // the page is alive and has answered
            return bridge::Reply::success("{}");
        }
        if (name == "shell:Ready") {
            events_.setReady(true);
            return bridge::Reply::success("{}");
        }
        if (name == "shell:Quit") {
            quit();
            return bridge::Reply::success("{}");
        }
        if (name == "shell:SetNextChosenFiles") {
            // For the end-to-end tests only: a real dialog would wait for a click.
            if (!automation_) return bridge::Reply::failure(bridge::errorReply(Error("shell:SetNextChosenFiles is only for automation"), "RuntimeError"));
            bool paths = args.is_array() && args.size() == 1 && args[0].is_array();
            for (const auto& p : paths ? args[0] : bridge::json::array()) paths = paths && p.is_string();
            if (!paths)
                return bridge::Reply::failure(bridge::errorReply(Error("shell:SetNextChosenFiles expects 1 argument, a list of paths"), "TypeError"));
            nextChosen_ = args[0].get<std::vector<std::string>>();
            return bridge::Reply::success("{}");
        }
        if (name == "shell:LastOpenedURL") {
            if (!automation_) return bridge::Reply::failure(bridge::errorReply(Error("shell:LastOpenedURL is only for automation"), "RuntimeError"));
            return bridge::Reply::success(bridge::json(lastOpenedURL_).dump());
        }
        if (name == "shell:OpenURL") {
            if (!args.is_array() || args.size() != 1 || !args[0].is_string())
                return bridge::Reply::failure(bridge::errorReply(Error("shell:OpenURL expects 1 argument, a text"), "TypeError"));
            std::string url = args[0].get<std::string>();
            if (auto st = openInBrowser(url); !st.ok()) return bridge::Reply::failure(bridge::errorReply(st.error(), "RuntimeError"));
            return bridge::Reply::success("{}");
        }
        return bridge::Reply::failure("unknown method: " + name);
    }

    // A remote desktop that captures system keys holds the whole keyboard, so
    // Alt+Tab and Super reach it instead of the window manager. The grab ends
    // when the page says so and whenever the window loses focus.
    void setKeyboardGrab(bool on)
    {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
        if (!on) {
            if (keyboardGrabbed_) gdk_seat_ungrab(seat);
            keyboardGrabbed_ = false;
            return;
        }
        if (keyboardGrabbed_) return;
        GdkGrabStatus st = gdk_seat_grab(seat, gtk_widget_get_window(window_), GDK_SEAT_CAPABILITY_KEYBOARD, FALSE,
                                         nullptr, nullptr, nullptr, nullptr);
        keyboardGrabbed_ = st == GDK_GRAB_SUCCESS;
        if (!keyboardGrabbed_) log::warn("keyboard grab refused", {{"status", static_cast<int>(st)}});
    }

    static gboolean onFocusOut(GtkWidget*, GdkEvent*, gpointer self_)
    {
        static_cast<GtkApplication*>(self_)->setKeyboardGrab(false);
        return FALSE;
    }

    // With live sessions the page asks before the window closes: the close
    // button becomes a question, answered by shell:Quit. A page that has not
    // answered a first request in a few seconds (hung, or gone) does not keep
    // the window open on the second.
    static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self_)
    {
        auto* self = static_cast<GtkApplication*>(self_);
        if (!self->closeGuard_ || self->quitting_) return FALSE;
        const gint64 now = g_get_monotonic_time();
        if (self->closeAskedAt_ != 0 && now - self->closeAskedAt_ > 5 * G_USEC_PER_SEC) return FALSE;
        if (self->closeAskedAt_ == 0) self->closeAskedAt_ = now;
        self->events_.emit("window:close-requested", "null");
        return TRUE;
    }

    // Only web addresses leave the program, and only to the system browser.
    static Status openInBrowser(const std::string& url)
    {
        if (!isWebAddress(url.c_str())) return Error("open url: only http and https addresses can be opened");
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
            Error e("open url: " + std::string(err ? err->message : "no browser"));
            if (err) g_error_free(err);
            log::warn("failed to open url in browser", {{"error", e}});
            return e;
        }
        return ok();
    }

    // Events ---------------------------------------------------------------

    void flushEvents()
    {
        while (inFlight_ < maxEvaluationsInFlight) {
            std::string batch = events_.takeBatch(maxBatchBytes);
            if (batch.empty()) return;
            // The batch travels as an argument and is parsed by JSON.parse,
            // which is much cheaper than compiling it as a script literal.
            GVariantDict args;
            g_variant_dict_init(&args, nullptr);
            g_variant_dict_insert_value(&args, "batch", g_variant_new_take_string(g_strndup(batch.data(), batch.size())));
            ++inFlight_;
            webkit_web_view_call_async_javascript_function(view_,
                "window.__tarnelDispatch && window.__tarnelDispatch(JSON.parse(batch))", -1, g_variant_dict_end(&args),
                nullptr, nullptr, nullptr, &GtkApplication::onEvaluated, this);
        }
    }

    static void onEvaluated(GObject* view, GAsyncResult* result, gpointer self_)
    {
        auto* self = static_cast<GtkApplication*>(self_);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
        if (v) g_object_unref(v);
        if (err) {
            log::warn("event delivery failed", {{"error", err->message}});
            g_error_free(err);
        }
        --self->inFlight_;
        self->flushEvents();
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self_)
    {
        // A new document has no dispatcher yet: hold events until it says ready.
        if (event == WEBKIT_LOAD_STARTED) static_cast<GtkApplication*>(self_)->events_.setReady(false);
    }

    static void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_)
    {
        auto* self = static_cast<GtkApplication*>(self_);
        log::error("web process terminated", {{"reason", static_cast<int>(reason)}});
        self->events_.setReady(false);
        self->inFlight_ = 0;
        if (!self->quitting_) webkit_web_view_reload(view);
    }

    // Navigation -----------------------------------------------------------

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE; // responses: WebKit's default
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppAddress(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Everything else stays out of the window. A clicked link or a new
        // window for a web address goes to the system browser.
        bool userAsked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        const bool toBrowser = userAsked && isWebAddress(uri);
        if (toBrowser) (void)openInBrowser(uri);
        webkit_policy_decision_ignore(decision);
        log::info("navigation kept out of the window", {{"to", originOf(uri)}, {"browser", toBrowser}});
        return TRUE;
    }

    // Automation (TARNEL_AUTOMATION=1 only) ----------------------------------

    static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_)
    {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "tarnel");
        webkit_application_info_set_version(info, 0, 8, 2);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
            return static_cast<GtkApplication*>(self)->view_;
        }), self_);
    }

    AppOptions options_;
    bridge::Dispatcher dispatcher_;
    bridge::EventQueue events_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* ucm_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    bool automation_ = false;
    // What the next shell:ChooseFiles answers without a dialog (automation only).
    std::optional<std::vector<std::string>> nextChosen_;
    // The last address openURL was asked for under automation (GTK thread).
    std::string lastOpenedURL_;
    bool quitting_ = false;
    bool keyboardGrabbed_ = false;
    bool closeGuard_ = false; // set by the page while closing would end live sessions
    gint64 closeAskedAt_ = 0; // when the page was first asked to confirm a close
    int inFlight_ = 0; // GTK thread only
};

} // namespace

Result<std::unique_ptr<Application>> Application::create(AppOptions options)
{
    if (!options.registry) return Error("no registry");
    auto app = std::make_unique<GtkApplication>(std::move(options));
    TRY_STATUS(app->init());
    return std::unique_ptr<Application>(std::move(app));
}

void showStartupFailure(const std::string& text)
{
    // A program started from the desktop's menu has no terminal to print to.
    // Under automation a dialog would only wait for a click that never comes.
    if (fs::env("TARNEL_AUTOMATION") == "1" || !openDisplay()) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               "Tarnel cannot start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tarnel");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

} // namespace tarnel::shell

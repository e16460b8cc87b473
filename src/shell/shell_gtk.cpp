// The shell's life cycle and main loop, the hand-over between threads, and
// events to the pages.

#include <glib-unix.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/gtk_shell.h"

namespace kestro_vadu::shell {
namespace {

constexpr std::string_view kTarget = kShellTarget;

// Names a file of JavaScript that every page of the application runs after
// loading; the end-to-end tests drive the pages with it.
constexpr const char* kTestPageScriptEnv = "KESTRO_VADU_TEST_PAGE_SCRIPT";

using Task = std::function<void()>;

// Runs a queued closure once. G_SOURCE_REMOVE makes GLib drop the source, and dropping it calls
// free_task, so the closure is not deleted here.
gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}
// Belongs to the source rather than to the run: GLib calls it whenever the source is destroyed, so
// a closure that never got its turn is freed too.
void free_task(gpointer data) {
    delete static_cast<Task*>(data);
}

// Data of one signal source. The source owns it and frees it through free_quit_signal; the shell
// pointer is borrowed and stays valid because ~GtkShell removes the sources.
struct QuitSignal {
    GtkShell* shell;
    int number;
};

const char* signal_name(int number) {
    switch (number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

// Runs on the main loop (GLib turns the signal into a wakeup of the loop),
// so nothing here runs inside a signal handler.
gboolean on_quit_signal(gpointer data) {
    const auto* s = static_cast<QuitSignal*>(data);
    base::log::info(kTarget, "[SHUTDOWN] {} received — quitting as on Quit", signal_name(s->number));
    s->shell->exit(0);
    // The source stays installed, so a repeated signal comes here again instead of meeting the
    // signal's default action, which would kill the process in the middle of shutdown.
    return G_SOURCE_CONTINUE;
}

void free_quit_signal(gpointer data) {
    delete static_cast<QuitSignal*>(data);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->serve_asset(request);
}

}  // namespace

// Callable from any thread. Sources of equal priority are dispatched in the order they were added,
// which keeps requests in their order of issue; the default priority also puts them ahead of GTK's
// redraws, which run at idle priorities.
void queue_on_main(Task f) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(f)), free_task);
}

// On success the caller owns one reference to the pixbuf and must release it.
base::Result<GdkPixbuf*> decode_png(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    const bool ok =
        gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) && gdk_pixbuf_loader_close(loader, &err);
    // The loader owns the pixbuf it returns, so a reference of our own is taken before the loader
    // is released below.
    GdkPixbuf* px = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (px != nullptr) g_object_ref(px);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    // Two ways lead here: the loader failed and err holds the reason, or it accepted the data
    // without producing a picture, which leaves err null and gives "no image".
    if (px == nullptr) {
        std::string why = err != nullptr ? err->message : "no image";
        if (err != nullptr) g_error_free(err);
        return base::Error("the image cannot be decoded: " + why);
    }
    return px;
}

// ---------------------------------------------------------------- replies

PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

// Every call from a page gets an answer, even if its handler dropped it; otherwise the page would
// wait for good. The failure is sent before the two references go, since send needs both the reply
// and the context.
PendingReply::~PendingReply() {
    if (!answered_) fail("the call ended without an answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
}

void PendingReply::ok(const nlohmann::json& value) {
    send(reply_ok(value));
}
void PendingReply::fail(std::string_view text) {
    send(reply_error(text));
}

// Both ok and fail end here, and the first one wins. The flag also tells the destructor that
// nothing is left to send.
void PendingReply::send(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    JSCValue* v = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
}

// ---------------------------------------------------------------- life cycle

GtkShell::GtkShell(ShellOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

// closing_ goes first: destroying the windows below can lead back into window_event and
// window_destroyed, which then leave the callbacks and the windows_ map alone while it is being
// walked.
GtkShell::~GtkShell() {
    closing_ = true;
    for (guint id : signal_sources_) g_source_remove(id);
    // Joins the server's thread, whose handler uses this object, so it must happen before the
    // members go. After a normal run() the pointer is already empty and this does nothing.
    instance_.reset();
    tray_.reset();
    for (auto& [png, image] : tray_images_) g_object_unref(image);
    tray_images_.clear();
    for (auto& [label, entry] : windows_) {
        // The handlers carry the entry as their data. They are cut off before the widget is
        // destroyed, so no signal of the destruction reaches an entry that is about to be freed.
        g_signal_handlers_disconnect_by_data(entry->content, entry.get());
        g_signal_handlers_disconnect_by_data(entry->view, entry.get());
        g_signal_handlers_disconnect_by_data(entry->window, entry.get());
        gtk_widget_destroy(GTK_WIDGET(entry->window));
        g_object_unref(entry->content);
    }
    windows_.clear();
    // Left on screen: a reminder outlives the agent that showed it.
    for (auto& [tag, note] : tagged_notes_) g_object_unref(note);
    tagged_notes_.clear();
    // The null checks serve a build that stopped early: without a display, for example, neither
    // the web context nor the loop was made.
    if (bus_ != nullptr) g_object_unref(bus_);
    if (web_context_ != nullptr) g_object_unref(web_context_);
    if (loop_ != nullptr) g_main_loop_unref(loop_);
}

// May stop halfway with an error; create_shell then destroys the shell, and the destructor copes
// with the parts that exist. Until it is moved into instance_, the server belongs to the
// parameter, so an early return also removes the socket and gives up the lock.
base::Result<void> GtkShell::build(std::unique_ptr<InstanceServer> instance) {
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return base::Error(fmt::format("cannot open the display (DISPLAY={})", display != nullptr ? display : ""));
    }
    loop_ = g_main_loop_new(nullptr, FALSE);
    // Needs loop_ to exist already, because a signal ends in exit(), which uses it.
    watch_quit_signals();
    const auto& ctx = *options_.context;

    if (const char* path = std::getenv(kTestPageScriptEnv); path != nullptr && *path != '\0') {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        test_page_script_ = ss.str();
        base::log::warn(kTarget, "[UI] Pages run the test script {}", path);
    }
    if (ctx.open_url.enabled && !ctx.open_url.pattern.empty()) {
        try {
            // When the pattern is malformed the constructor throws and open_pattern_ stays without
            // a value; the shell is still built.
            open_pattern_.emplace(ctx.open_url.pattern, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            base::log::warn(kTarget, "[UI] Open-URL rule cannot be read ({}); opening URLs is off", e.what());
        }
    }

    // The scheme, its handler and its security marks are set before the first window is made, so a
    // page loaded through this context finds them in place.
    web_context_ = webkit_web_context_new();
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // A failure is only remembered in notify_ready_; it does not stop the build.
    notify_ready_ = notify_init(ctx.identity.product_name.c_str());

    for (const auto& w : ctx.windows) {
        if (!w.create) continue;
        auto uri = app_page_uri(w.url);
        if (!uri) return uri.error();
        WindowSpec spec;
        spec.label = w.label;
        spec.uri = *uri;
        spec.title = w.title;
        spec.width = w.width;
        spec.height = w.height;
        spec.x = w.x;
        spec.y = w.y;
        spec.center = w.center;
        spec.resizable = w.resizable;
        spec.decorations = w.decorations;
        spec.always_on_top = w.always_on_top;
        spec.skip_taskbar = w.skip_taskbar;
        spec.visible = w.visible;
        spec.focus = w.focus;
        spec.focusable = w.focusable;
        auto r = create_window(spec);
        if (!r) return r.error();
    }
    create_tray();

    // Taken over last, so hand-overs are accepted only once the windows and the tray are there.
    // The socket has been listening since the claim, so a second start that connects earlier waits
    // in its queue.
    instance_ = std::move(instance);
    if (instance_)
        instance_->serve([this](Launch launch) {
            // After the loop has ended nothing would run the hand-over: the
            // second start is told so instead of hearing "ok".
            if (loop_ended_ || exit_requested_) return false;
            base::log::info(kTarget, "[STARTUP] A second start handed over its command line ({} argument(s))",
                            launch.args.size());
            // This handler runs on the server's thread, while on_second_instance belongs on the
            // main thread. The second start hears "ok" once the task is queued, not after it has
            // run.
            queue_on_main([this, launch = std::move(launch)] {
                if (!closing_ && options_.on_second_instance) options_.on_second_instance(launch.args, launch.cwd);
            });
            return true;
        });
    return {};
}

// The ids kept in signal_sources_ let the destructor remove the sources. Their high priority lets
// a signal overtake tasks already waiting from queue_on_main.
void GtkShell::watch_quit_signals() {
    // Logout and `kill` end the agent the way the tray's Quit does: the loop
    // ends, the socket goes, the tasks are stopped.
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        signal_sources_.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, number, on_quit_signal,
                                                         new QuitSignal{this, number}, free_quit_signal));
}

int GtkShell::run() {
    if (options_.setup) options_.setup();
    setup_done_ = true;
    // Moved to a local first, so a closure that touches before_setup_ cannot disturb the vector
    // being walked.
    auto waiting = std::move(before_setup_);
    for (auto& f : waiting) f();
    // Setup or a waiting closure may already have called exit(). Its quit found no running loop,
    // so starting the loop now would leave nothing to end it.
    if (!exit_requested_) g_main_loop_run(loop_);
    loop_ended_ = true;
    // The socket goes before the agent's tasks are stopped, which may take a
    // moment: a start meanwhile then runs on its own instead of handing its
    // command line to an agent that will never act on it.
    instance_.reset();
    return exit_code_;
}

// The code is stored before the flag, so whoever sees the request also finds its code. From
// another thread the quit is queued: if run() has not reached the loop it sees the flag and skips
// it, otherwise the task ends the loop.
void GtkShell::exit(int code) {
    exit_code_ = code;
    exit_requested_ = true;
    if (is_main_thread()) {
        if (g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
    } else {
        queue_on_main([this] { g_main_loop_quit(loop_); });
    }
}

// Unlike post, this queues even on the main thread, so f does not run inside the caller. True
// means queued, not done.
bool GtkShell::run_on_main_thread(std::function<void()> f) {
    if (loop_ended_) return false;
    queue_on_main(std::move(f));
    return true;
}

bool GtkShell::is_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

void GtkShell::post(std::function<void()> f) {
    if (is_main_thread())
        f();
    else
        queue_on_main(std::move(f));
}

// ---------------------------------------------------------------- events

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
    // The event name and payload are copied because the caller's view may be gone by the time the
    // task runs. Walking windows_ inside the task keeps the map on the main thread.
    post([this, event = std::string(event), payload] {
        for (auto& [label, entry] : windows_) deliver(*entry, event, payload);
    });
}

// A window with several listeners for one event still gets a single script, and one without any
// gets none. No callback is passed, so a script that fails in the page is not reported here.
void GtkShell::deliver(WindowEntry& entry, std::string_view event, const nlohmann::json& payload) {
    bool listens = false;
    for (const auto& [id, name] : entry.listeners)
        if (name == event) listens = true;
    if (!listens) return;
    const std::string script = deliver_script(event, payload);
    webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

bool GtkShell::window_event(WindowEntry* entry, WindowEventKind kind) {
    if (closing_ || !options_.on_window_event) return false;
    // A copy, so the label stays valid for the callback even if the callback causes the entry to
    // be freed.
    const std::string label = entry->label;
    return options_.on_window_event(label, kind);
}

void GtkShell::window_destroyed(WindowEntry* entry) {
    if (closing_) return;
    auto it = windows_.find(entry->label);
    // Compares the pointer as well as the label, so a different window registered under the same
    // label is not removed by mistake.
    if (it == windows_.end() || it->second.get() != entry) return;
    g_signal_handlers_disconnect_by_data(entry->content, entry);
    g_signal_handlers_disconnect_by_data(entry->view, entry);
    g_signal_handlers_disconnect_by_data(entry->window, entry);
    g_object_unref(entry->content);
    // Copied before erase frees the entry. Erasing first also keeps the destroyed window out of
    // the loop that tells the others.
    const std::string label = entry->label;
    windows_.erase(it);
    for (auto& [other, e] : windows_) deliver(*e, kWindowDestroyedEvent, nlohmann::json{{"label", label}});
}

// ---------------------------------------------------------------- creation

base::Result<std::unique_ptr<Shell>> create_shell(ShellOptions options) {
    if (!options.context) return base::Error("the shell needs the application context");
    // Copies the arguments, since options is moved into the shell further down. If getcwd fails,
    // the working folder stays empty.
    Launch self{options.args, {}};
    if (char* cwd = ::getcwd(nullptr, 0)) {
        self.cwd = cwd;
        std::free(cwd);
    }
    // Claimed before GTK is started, so a second start can hand over its command line without
    // opening a display.
    auto claim = claim_single_instance(default_instance_dir(options.temp_fallback), self);
    if (!claim)
        return base::Error("another instance of the agent runs but did not take the command line: " +
                           claim.error().text);
    if (claim->forwarded) {
        base::log::info(kTarget, "[STARTUP] The agent already runs — command line handed over to it");
        return std::unique_ptr<Shell>();
    }
    // Window placement and window lists need X11 (XWayland under Wayland).
    gdk_set_allowed_backends("x11");
    auto shell = std::make_unique<GtkShell>(std::move(options));
    // The server may be null when the check could not be set up; build then skips the hand-over
    // part. The allowed backend had to be set before this call, which opens the display.
    if (auto r = shell->build(std::move(claim->server)); !r) return r.error();
    return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace kestro_vadu::shell

// Windows: creation with their web views, their events, the requests and
// queries on them, and the monitors.

#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/gtk_shell.h"

namespace kestro_vadu::shell {
namespace {

constexpr std::string_view kTarget = kShellTarget;

// Converts device pixels to GTK's logical pixels, rounding halves away from zero: 1001 at scale 2
// is 500.5 and becomes 501, and -1001 becomes -501. A scale below 1 counts as 1, which also avoids
// dividing by zero.
int to_logical(std::int32_t physical, int scale) {
    return static_cast<int>(std::lround(static_cast<double>(physical) / std::max(scale, 1)));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    // TRUE stops GTK's default reaction to a close request, which is to destroy the window. A
    // false result from window_event lets that go ahead, and on_destroy follows.
    return e->shell->window_event(e, WindowEventKind::CloseRequested) ? TRUE : FALSE;
}
gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    // Ends the urgency that request_attention raised, now that the user has reached the window.
    gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
    e->shell->window_event(e, WindowEventKind::Focused);
    return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    e->shell->window_event(e, WindowEventKind::Unfocused);
    return FALSE;
}
// Drops the remembered size once the window reports exactly that width and height; from then on
// outer_size asks GTK again. Both sides are logical pixels, so they compare directly.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    if (e->pending_size && e->pending_size->first == event->width && e->pending_size->second == event->height)
        e->pending_size.reset();
    // GtkWindow's own configure handling must still run to lay out the new size, and TRUE would
    // cut it off.
    return FALSE;
}
void on_destroy(GtkWidget*, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    e->shell->window_destroyed(e);
}

// Receives a call from the page and hands it to the shell together with a reply object. TRUE tells
// WebKit that the reply is taken care of, even if it is sent after this function returns.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    // Wrapped before the type check so that the malformed case can answer the page too. Shared
    // ownership lets the reply outlive this handler.
    auto r = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        r->fail("malformed message from the page");
        return TRUE;
    }
    // The string belongs to this function and is freed right after the call, so the text must not
    // be referred to beyond it.
    char* text = jsc_value_to_string(value);
    e->shell->handle_page_call(e, text, r);
    g_free(text);
    return TRUE;
}

// Pages stay inside the application: other addresses and page-opened
// windows are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    // Refusing here covers links and scripts that ask for a new window, whatever their address,
    // including addresses of the application itself.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        base::log::warn(kTarget, "[WINDOW] Refused a window opened by the page of window {}", e->label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A request without an address is refused like a foreign one.
        if (uri == nullptr || !is_app_uri(uri)) {
            base::log::warn(kTarget, "[WINDOW] Refused navigation of window {} away from the application", e->label);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Leaves the decision to WebKit's default handling. Permitted navigations and response
    // decisions end up here.
    return FALSE;
}

// Returning no view tells WebKit that the page's request for a new window yields none. It backs up
// the refusal in on_decide_policy.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Commit is the moment the new document replaces the old one. Clearing at the start of a load
// would strip a page that is still live, and clearing at the end would drop listeners the new page
// had already added.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts without listeners.
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowEntry*>(data)->listeners.clear();
}

// Reloads the page in the same view, so the window and its entry survive the loss of the web
// process. The reload commits a new document, which clears the old listeners through
// on_load_changed.
gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* e = static_cast<WindowEntry*>(data);
    base::log::warn(kTarget, "[WINDOW] The page of window {} ended ({}); reloading it", e->label,
                    reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    webkit_web_view_reload(view);
    return FALSE;
}

}  // namespace

// ---------------------------------------------------------------- windows

base::Result<WindowEntry*> GtkShell::create_window(const WindowSpec& spec) {
    // Labels are the keys of windows_. A duplicate is turned down before any widget exists, so
    // there is nothing to undo.
    if (windows_.count(spec.label) != 0)
        return base::Error(fmt::format("a window with the label `{}` already exists", spec.label));
    // The handlers below keep the raw address of this entry. Moving the unique_ptr into the map
    // later does not move the entry itself, so those pointers stay good.
    auto entry = std::make_unique<WindowEntry>();
    entry->shell = this;
    entry->label = spec.label;
    // Must be set before resize_logical, which reads both this flag and entry->window.
    entry->resizable = spec.resizable;

    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    entry->window = win;
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_resizable(win, spec.resizable);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    gtk_window_set_accept_focus(win, spec.focusable);
    gtk_window_set_focus_on_map(win, spec.focus);
    if (spec.visible_on_all_workspaces) gtk_window_stick(win);
    if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // The window is placed only when both coordinates are given; one alone is ignored.
    if (spec.x && spec.y) gtk_window_move(win, static_cast<int>(*spec.x), static_cast<int>(*spec.y));
    resize_logical(*entry, static_cast<int>(std::lround(spec.width)), static_cast<int>(std::lround(spec.height)));
    // The icon is optional: an image that does not decode is skipped and the window is still
    // created.
    if (!options_.context->window_icon_png.empty())
        if (auto icon = decode_png(options_.context->window_icon_png); icon) {
            gtk_window_set_icon(win, *icon);
            // The window keeps its own reference to the icon, so the one from decode_png is
            // released.
            g_object_unref(*icon);
        }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    entry->content = content;
    // Limits both injected scripts to pages under the application's origin; any other document
    // gets neither.
    const std::string allow_pattern = std::string(kAppOrigin) + "/*";
    const gchar* allow[] = {allow_pattern.c_str(), nullptr};
    const std::string bridge = page_script_for(spec.label);
    // Injected at document start so that the bridge exists before the page's own scripts run.
    // Embedded frames do not receive it.
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    if (!test_page_script_.empty()) {
        // Runs at document end, when the document has been parsed and its elements can be found.
        WebKitUserScript* test = webkit_user_script_new(test_page_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
        webkit_user_content_manager_add_script(content, test);
        webkit_user_script_unref(test);
    }
    const std::string handler(kScriptHandlerName);
    // The null world name selects the default script world, the one the page's own scripts run in,
    // so they can reach the handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The signal detail must equal the registered handler name; otherwise on_script_message would
    // not be called.
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), entry.get());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // Sends the page's console output to stdout when a test script is set, so its messages can be
    // read from outside.
    if (!test_page_script_.empty()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    // The context and the content manager can be given only at construction, which is why the view
    // is made with g_object_new and not configured afterwards.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              content, "settings", settings, nullptr));
    // The view holds its own reference to the settings.
    g_object_unref(settings);
    entry->view = view;
    // Connected before the load below, so the first navigation passes the same address check as
    // later ones; spec.uri must therefore be an application address.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), entry.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), entry.get());

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), entry.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), entry.get());
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus_out), entry.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), entry.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), entry.get());

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, spec.uri.c_str());
    // The pointer is taken before the move empties the unique_ptr. windows_ owns the entry, so
    // callers may use the result only while it stays in the map.
    WindowEntry* raw = entry.get();
    windows_.emplace(spec.label, std::move(entry));
    // Shown only after the entry is registered, so events caused by showing can already find the
    // window by label. A window created hidden is loaded all the same and can appear later through
    // show.
    if (spec.visible) gtk_widget_show(GTK_WIDGET(win));
    return raw;
}

WindowEntry* GtkShell::find_window(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

// Runs f on the window in a posted task. The label is copied because the caller's view may be gone
// by then, and f must likewise own what it captures. The lookup happens inside the task, so a
// window that has vanished meanwhile is skipped silently.
void GtkShell::with_window(std::string_view label, std::function<void(WindowEntry&)> f) {
    post([this, label = std::string(label), f = std::move(f)] {
        if (WindowEntry* e = find_window(label)) f(*e);
    });
}

int GtkShell::window_scale(const WindowEntry& entry) const {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(entry.window)));
}

// Takes logical pixels. Sizes below 1 are raised to 1, since GTK rejects zero and negative sizes.
void GtkShell::resize_logical(WindowEntry& entry, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    // A window that cannot be resized takes the size it requests.
    if (!entry.resizable) gtk_widget_set_size_request(GTK_WIDGET(entry.window), width, height);
    gtk_window_resize(entry.window, width, height);
    // The resize takes effect only later, and until then GTK may report the old size. Keeping the
    // requested one lets outer_size answer with it straight away; on_configure clears it.
    entry.pending_size = std::pair{width, height};
}

// No answer from query counts as no such window.
bool GtkShell::has_window(std::string_view label) {
    return query<bool>(
               [this, label = std::string(label)]() -> std::optional<bool> { return find_window(label) != nullptr; })
        .value_or(false);
}

void GtkShell::show(std::string_view label) {
    with_window(label, [](WindowEntry& e) { gtk_widget_show(GTK_WIDGET(e.window)); });
}
void GtkShell::hide(std::string_view label) {
    with_window(label, [](WindowEntry& e) { gtk_widget_hide(GTK_WIDGET(e.window)); });
}
void GtkShell::unminimize(std::string_view label) {
    with_window(label, [](WindowEntry& e) { gtk_window_deiconify(e.window); });
}
void GtkShell::set_focus(std::string_view label) {
    with_window(label, [](WindowEntry& e) {
        // Presenting a hidden window would also show it, so focus requests for hidden windows do
        // nothing.
        if (gtk_widget_get_visible(GTK_WIDGET(e.window))) gtk_window_present_with_time(e.window, GDK_CURRENT_TIME);
    });
}
void GtkShell::set_always_on_top(std::string_view label, bool on) {
    with_window(label, [on](WindowEntry& e) { gtk_window_set_keep_above(e.window, on); });
}
// The scale is read when the task runs, not when the call is made. At scale 2, the position (301,
// 100) becomes (151, 50).
void GtkShell::set_position(std::string_view label, PhysicalPosition position) {
    with_window(label, [this, position](WindowEntry& e) {
        const int s = window_scale(e);
        gtk_window_move(e.window, to_logical(position.x, s), to_logical(position.y, s));
    });
}
void GtkShell::set_size(std::string_view label, PhysicalSize size) {
    with_window(label, [this, size](WindowEntry& e) {
        const int s = window_scale(e);
        resize_logical(e, to_logical(size.width, s), to_logical(size.height, s));
    });
}
// The values are logical already, so they are rounded but not divided by the scale.
void GtkShell::set_logical_size(std::string_view label, double width, double height) {
    with_window(label, [this, width, height](WindowEntry& e) {
        resize_logical(e, static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    });
}
// The kind of attention makes no difference here: GTK has a single urgency hint, which on_focus_in
// clears.
void GtkShell::request_attention(std::string_view label, AttentionKind) {
    with_window(label, [](WindowEntry& e) { gtk_window_set_urgency_hint(e.window, TRUE); });
}

// Gives device pixels, preferring a size that was requested but not yet confirmed. A pending 400
// by 300 at scale 2 is reported as 800 by 600.
std::optional<PhysicalSize> GtkShell::outer_size(std::string_view label) {
    return query<PhysicalSize>([this, label = std::string(label)]() -> std::optional<PhysicalSize> {
        WindowEntry* e = find_window(label);
        if (e == nullptr) return std::nullopt;
        int w = 0, h = 0;
        if (e->pending_size)
            std::tie(w, h) = *e->pending_size;
        else
            gtk_window_get_size(e->window, &w, &h);
        const int s = window_scale(*e);
        return PhysicalSize{w * s, h * s};
    });
}

// An unknown label gives no value, which differs from false for a hidden window. Minimising does
// not clear GTK's visible flag, so a minimised window still counts as visible.
std::optional<bool> GtkShell::is_visible(std::string_view label) {
    return query<bool>([this, label = std::string(label)]() -> std::optional<bool> {
        WindowEntry* e = find_window(label);
        if (e == nullptr) return std::nullopt;
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(e->window)));
    });
}

std::optional<bool> GtkShell::is_focused(std::string_view label) {
    return query<bool>([this, label = std::string(label)]() -> std::optional<bool> {
        WindowEntry* e = find_window(label);
        if (e == nullptr) return std::nullopt;
        return static_cast<bool>(gtk_window_is_active(e->window));
    });
}

std::optional<double> GtkShell::scale_factor(std::string_view label) {
    return query<double>([this, label = std::string(label)]() -> std::optional<double> {
        WindowEntry* e = find_window(label);
        if (e == nullptr) return std::nullopt;
        return static_cast<double>(window_scale(*e));
    });
}

// ---------------------------------------------------------------- monitors

std::optional<std::vector<Monitor>> GtkShell::monitors() {
    // Lists the primary monitor first, then the others in GDK's order. Having no display gives no
    // value, while a display without monitors gives an empty list.
    return query<std::vector<Monitor>>([]() -> std::optional<std::vector<Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::nullopt;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        std::vector<Monitor> out;
        // Scales position and size by the monitor's own factor: a logical width of 1920 at scale 2
        // becomes 3840.
        auto add = [&out](GdkMonitor* m) {
            GdkRectangle g{};
            gdk_monitor_get_geometry(m, &g);
            const int s = std::max(1, gdk_monitor_get_scale_factor(m));
            out.push_back(Monitor{{g.x * s, g.y * s}, {g.width * s, g.height * s}, static_cast<double>(s)});
        };
        // GDK may know no primary monitor; the list then simply follows GDK's order.
        if (primary != nullptr) add(primary);
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            // The primary was added above and must not appear twice.
            if (m != nullptr && m != primary) add(m);
        }
        return out;
    });
}

std::optional<Rect> GtkShell::primary_work_area() {
    return query<Rect>([]() -> std::optional<Rect> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::nullopt;
        // Picks the monitor containing the logical point (0, 0), or the nearest one if none
        // contains it; GDK's primary flag is not consulted.
        GdkMonitor* m = gdk_display_get_monitor_at_point(display, 0, 0);
        if (m == nullptr) return std::nullopt;
        GdkRectangle w{};
        gdk_monitor_get_workarea(m, &w);
        const int s = std::max(1, gdk_monitor_get_scale_factor(m));
        // The result holds edges, not a size. An area at (0, 27) of 1920 by 1053 at scale 2
        // becomes left 0, top 54, right 3840, bottom 2160.
        return Rect{w.x * s, w.y * s, (w.x + w.width) * s, (w.y + w.height) * s};
    });
}

}  // namespace kestro_vadu::shell

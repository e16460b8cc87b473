// Notifications (libnotify) and the URL-scheme facility (GIO).

#include <gio/gdesktopappinfo.h>
#include <libnotify/notify.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/gtk_shell.h"

namespace kestro_vadu::shell {
namespace {

constexpr std::string_view kTarget = "kestro_vadu_lib::shell";
// The notification service's own reply timeout is 25 s.
constexpr std::chrono::seconds kNotifyWait{30};

using ClickHandler = std::function<void()>;

// data is the heap copy made in show_notification. The notification owns it and deletes it through
// the free function given with the action.
void on_notification_action(NotifyNotification*, char*, gpointer data) {
    auto* f = static_cast<ClickHandler*>(data);
    if (*f) (*f)();
}

// Drops the reference that notify_notification_new returned; a tagged notification keeps a second
// one in tagged_notes_.
void on_notification_closed(NotifyNotification* n, gpointer) {
    g_object_unref(n);
}

}  // namespace

// The map's own reference keeps the pointer valid even after the user has closed the notification,
// as an entry stays until its tag is withdrawn or used again.
void GtkShell::close_tagged(std::string_view tag) {
    auto it = tagged_notes_.find(tag);
    if (it == tagged_notes_.end()) return;
    // One the user closed already is gone from the service: nothing to undo.
    (void)notify_notification_close(it->second, nullptr);
    g_object_unref(it->second);
    tagged_notes_.erase(it);
}

base::Result<void> GtkShell::show_notification(const Notification& n) {
    if (!notify_ready_) return base::Error("notifications are not available");
    NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    notify_notification_set_hint_string(note, "desktop-entry", options_.context->identity.identifier.c_str());
    // The agent's own icon, whether or not the desktop's icon theme knows it.
    if (!options_.context->window_icon_png.empty())
        if (auto icon = decode_png(options_.context->window_icon_png); icon) {
            notify_notification_set_image_from_pixbuf(note, *icon);
            g_object_unref(*icon);
        }
    if (n.persistent) notify_notification_set_timeout(note, NOTIFY_EXPIRES_NEVER);
    if (n.on_click) {
        const std::string label = n.action_label.empty() ? std::string("Open") : n.action_label;
        // "default" is the action that desktops run for a click on the notification itself.
        notify_notification_add_action(note, "default", label.c_str(), on_notification_action,
                                       new ClickHandler(n.on_click),
                                       [](gpointer d) { delete static_cast<ClickHandler*>(d); });
    }
    // Must come before the emplace below, which would leave an existing entry for the tag
    // unchanged and leak the new reference.
    if (!n.tag.empty()) close_tagged(n.tag);
    GError* err = nullptr;
    if (!notify_notification_show(note, &err)) {
        std::string why = err != nullptr ? err->message : "unknown error";
        g_clear_error(&err);
        // The "closed" handler isn't connected yet, so the only reference is released here.
        g_object_unref(note);
        // Logged once per shell, while each failed call still returns its error.
        if (!notify_missing_logged_) {
            notify_missing_logged_ = true;
            base::log::warn(kTarget, "[NOTIFY] Notification service unavailable: {}", why);
        }
        return base::Error(why);
    }
    // The notification lives until the service closes it, so that a click
    // that comes later still finds its handler.
    g_signal_connect(note, "closed", G_CALLBACK(on_notification_closed), nullptr);
    if (!n.tag.empty()) tagged_notes_.emplace(n.tag, static_cast<NotifyNotification*>(g_object_ref(note)));
    return {};
}

void GtkShell::withdraw_notification(std::string_view tag) {
    // The tag is copied because the caller's view may be gone when the queued task runs.
    post([this, tag = std::string(tag)] { close_tagged(tag); });
}

base::Result<void> GtkShell::notify(Notification notification) {
    // On the main thread the call must run directly: waiting below would block the very loop that
    // has to run the task.
    if (is_main_thread()) return show_notification(notification);
    if (loop_ended_) return base::Error("the shell has ended");
    // Shared with the task, which may still run after this call has timed out and then needs a
    // live promise to set.
    auto promise = std::make_shared<std::promise<base::Result<void>>>();
    auto answer = promise->get_future();
    post([this, promise, n = std::move(notification)] { promise->set_value(show_notification(n)); });
    // The wait is longer than the service's 25 s, so its own error normally arrives first. After a
    // timeout the task isn't cancelled, and the notification may still appear.
    if (answer.wait_for(kNotifyWait) != std::future_status::ready)
        return base::Error("the notification service did not answer");
    return answer.get();
}

base::Result<void> GtkShell::register_url_scheme(std::string_view scheme) {
    const std::string desktop_id = options_.context->identity.identifier + ".desktop";
    // The launcher is looked up by file name, so one named after the application's identifier must
    // be installed before this can succeed.
    GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id.c_str());
    if (info == nullptr) return base::Error(fmt::format("no launcher {} in the applications folder", desktop_id));
    // The scheme "foo" becomes the type "x-scheme-handler/foo", under which desktops look up the
    // program for a link.
    const std::string type = "x-scheme-handler/" + std::string(scheme);
    GError* err = nullptr;
    const bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &err);
    g_object_unref(info);
    if (!ok) {
        std::string why = err != nullptr ? err->message : "unknown error";
        g_clear_error(&err);
        return base::Error(why);
    }
    return {};
}

base::Result<std::vector<std::string>> GtkShell::launch_urls() {
    return scheme_urls(options_.context->url_schemes, options_.args, 1);
}

void GtkShell::on_urls(std::function<void(const std::vector<std::string>& urls)> listener) {
    // Set on the main thread, where the listener is also read, so no lock is needed. A later
    // listener replaces the earlier one.
    post([this, listener = std::move(listener)]() mutable { url_listener_ = std::move(listener); });
}

void GtkShell::forward_url_args(const std::vector<std::string>& args) {
    auto urls = scheme_urls(options_.context->url_schemes, args, 0);
    if (urls.empty()) return;
    // The URLs are picked out on the calling thread, but the listener is read when the task runs;
    // with none set by then, they are dropped.
    post([this, urls = std::move(urls)] {
        if (url_listener_) url_listener_(urls);
    });
}

}  // namespace kestro_vadu::shell

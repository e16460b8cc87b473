// The tray icon over whichever host the session has, followed as hosts come:
// a panel that starts after the agent (the usual race at login, or a panel
// restart) brings up a StatusNotifierWatcher later, and the icon moves there
// from the XEmbed fallback (or from nowhere).

#include <fmt/format.h>

#include "base/log.h"
#include "shell/gtk_shell.h"

namespace kestro_vadu::shell {
namespace {

constexpr std::string_view kTarget = kShellTarget;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class FollowingTray final : public TrayBackend {
public:
    FollowingTray(GDBusConnection* bus, const std::string& no_bus, std::string id, std::string title, GdkPixbuf* image,
                  TrayCallbacks callbacks)
        : bus_(bus != nullptr ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr),
          id_(std::move(id)),
          title_(std::move(title)),
          image_(image != nullptr ? GDK_PIXBUF(g_object_ref(image)) : nullptr),
          callbacks_(std::move(callbacks)) {
        if (bus_ != nullptr && status_notifier_watcher_available(bus_)) {
            use_status_notifier();
        } else if (xembed_tray_available()) {
            backend_ = make_xembed_tray(title_, image_, callbacks_);
            base::log::info(kTarget, "[TRAY] Tray icon shown in the display's system tray");
        } else if (bus_ != nullptr) {
            base::log::warn(kTarget,
                            "[TRAY] No tray host (no StatusNotifierWatcher on the session bus, no system tray on the "
                            "display) — the icon appears when a panel starts");
        } else {
            base::log::warn(kTarget,
                            "[TRAY] No tray host (no session bus: {}, no system tray on the display) — running "
                            "without a tray icon",
                            no_bus);
        }
        if (bus_ != nullptr && !on_status_notifier_)
            watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       &FollowingTray::watcher_appeared, nullptr, this, nullptr);
    }

    ~FollowingTray() override {
        if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
        backend_.reset();
        if (image_ != nullptr) g_object_unref(image_);
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    // Whether an icon is shown now or can be once a watcher appears.
    bool usable() const { return backend_ != nullptr || bus_ != nullptr; }

    void set_icon(GdkPixbuf* image) override {
        if (image != nullptr) g_object_ref(image);
        if (image_ != nullptr) g_object_unref(image_);
        image_ = image;
        if (backend_) backend_->set_icon(image);
    }
    void set_tooltip(const std::string& text) override {
        tooltip_ = text;
        if (backend_) backend_->set_tooltip(text);
    }
    void set_menu(const Menu& menu) override {
        menu_ = menu;
        if (backend_) backend_->set_menu(menu);
    }
    void set_menu_on_left_click(bool on) override {
        menu_on_left_click_ = on;
        if (backend_) backend_->set_menu_on_left_click(on);
    }

private:
    // The item logs its registration with the watcher itself, and follows the
    // watcher's restarts on its own.
    void use_status_notifier() {
        backend_.reset();  // an XEmbed icon leaves the display's tray
        backend_ = make_status_notifier_tray(bus_, id_, title_, image_, callbacks_);
        on_status_notifier_ = true;
        if (tooltip_) backend_->set_tooltip(*tooltip_);
        if (menu_) backend_->set_menu(*menu_);
        backend_->set_menu_on_left_click(menu_on_left_click_);
    }

    static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        auto* t = static_cast<FollowingTray*>(self);
        if (t->on_status_notifier_) return;
        base::log::info(kTarget, "[TRAY] A StatusNotifierWatcher appeared — the tray icon moves to it");
        t->use_status_notifier();
        // The item watches the watcher from now on.
        g_bus_unwatch_name(t->watch_id_);
        t->watch_id_ = 0;
    }

    GDBusConnection* bus_;
    std::string id_;
    std::string title_;
    GdkPixbuf* image_;
    TrayCallbacks callbacks_;
    std::optional<std::string> tooltip_;
    std::optional<Menu> menu_;
    bool menu_on_left_click_ = false;
    std::unique_ptr<TrayBackend> backend_;
    bool on_status_notifier_ = false;
    guint watch_id_ = 0;
};

}  // namespace

std::unique_ptr<TrayBackend> make_following_tray(GDBusConnection* bus, const std::string& no_bus, std::string id,
                                                 std::string title, GdkPixbuf* image, TrayCallbacks callbacks) {
    auto tray =
        std::make_unique<FollowingTray>(bus, no_bus, std::move(id), std::move(title), image, std::move(callbacks));
    if (!tray->usable()) return nullptr;
    return tray;
}

}  // namespace kestro_vadu::shell

#pragma once
// The tray icon behind the shell: a StatusNotifierItem on the session bus
// when a StatusNotifierWatcher is there (now or later), else an XEmbed icon
// when the display has a system tray. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "shell/shell.h"

namespace kestro_vadu::shell {

struct TrayCallbacks {
    std::function<void(const TrayIconEvent&)> on_icon;
    std::function<void(std::string_view item_id)> on_menu;
};

class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    virtual void set_icon(GdkPixbuf* image) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
    virtual void set_menu(const Menu& menu) = 0;
    virtual void set_menu_on_left_click(bool on) = 0;
};

// Whether a StatusNotifierWatcher runs on (or can be started by) the bus.
bool status_notifier_watcher_available(GDBusConnection* bus);
// Whether the default display has an XEmbed system tray.
bool xembed_tray_available();

std::unique_ptr<TrayBackend> make_status_notifier_tray(GDBusConnection* bus, std::string id, std::string title,
                                                       GdkPixbuf* image, TrayCallbacks callbacks);
std::unique_ptr<TrayBackend> make_xembed_tray(std::string title, GdkPixbuf* image, TrayCallbacks callbacks);
// The tray: the StatusNotifierWatcher of the session bus when there is one,
// else the XEmbed tray, moving to a watcher that appears on the bus later.
// `bus` may be null (`no_bus` then says why); none when there is neither a
// bus nor a system tray.
std::unique_ptr<TrayBackend> make_following_tray(GDBusConnection* bus, const std::string& no_bus, std::string id,
                                                 std::string title, GdkPixbuf* image, TrayCallbacks callbacks);

}  // namespace kestro_vadu::shell

// The tray icon for displays with an XEmbed system tray and no
// StatusNotifierWatcher on the bus.

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <string>

#include <fmt/format.h>

#include "shell/tray_backend.h"

namespace kestro_vadu::shell {
namespace {

// GtkStatusIcon is deprecated in GTK 3, so deprecation warnings are silenced across the whole
// class.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class XEmbedTray final : public TrayBackend {
public:
    // The signal handlers receive this object as a raw pointer, so its address must stay fixed
    // until the destructor disconnects them. A null image starts with an empty icon that set_icon
    // can fill later.
    XEmbedTray(std::string title, GdkPixbuf* image, TrayCallbacks callbacks) : callbacks_(std::move(callbacks)) {
        icon_ = image != nullptr ? gtk_status_icon_new_from_pixbuf(image) : gtk_status_icon_new();
        gtk_status_icon_set_title(icon_, title.c_str());
        gtk_status_icon_set_name(icon_, title.c_str());
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(&XEmbedTray::on_press), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(&XEmbedTray::on_release), this);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(&XEmbedTray::on_popup), this);
        gtk_status_icon_set_visible(icon_, TRUE);
    }

    ~XEmbedTray() override {
        // Handlers go first, because hiding the icon or another holder's reference to it could
        // otherwise still deliver a signal to a half-destroyed object.
        g_signal_handlers_disconnect_by_data(icon_, this);
        gtk_status_icon_set_visible(icon_, FALSE);
        g_object_unref(icon_);
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
    }

    void set_icon(GdkPixbuf* image) override { gtk_status_icon_set_from_pixbuf(icon_, image); }
    void set_tooltip(const std::string& text) override { gtk_status_icon_set_tooltip_text(icon_, text.c_str()); }

    // Replaces the whole menu; there is no partial update. Destroying the old widgets also frees
    // the ItemData bound to their signals, so nothing may use an old item's data after this call.
    void set_menu(const Menu& menu) override {
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        menu_ = build(menu);
        g_object_ref_sink(menu_);
        // Menu items are created hidden. On a GtkMenu this call shows the items, submenus
        // included, but does not pop up the menu itself.
        gtk_widget_show_all(menu_);
    }

    void set_menu_on_left_click(bool on) override { menu_on_left_click_ = on; }

private:
    // Holds what on_activate needs for one entry. It is heap-allocated in build and owned by the
    // signal closure, whose destroy notification deletes it along with the item.
    struct ItemData {
        XEmbedTray* tray;
        std::string id;
    };

    // Builds one menu level and calls itself for submenus. Only Item and Check entries get an
    // activate handler; separators and submenu parents report nothing.
    GtkWidget* build(const Menu& menu) {
        GtkWidget* m = gtk_menu_new();
        for (const auto& item : menu) {
            GtkWidget* w = nullptr;
            switch (item.kind) {
                case MenuItem::Kind::Separator:
                    w = gtk_separator_menu_item_new();
                    break;
                case MenuItem::Kind::Check:
                    w = gtk_check_menu_item_new_with_label(item.text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
                    break;
                case MenuItem::Kind::Submenu:
                    w = gtk_menu_item_new_with_label(item.text.c_str());
                    // The nested menu belongs to its parent item, so menu_ needs to track only the
                    // root, and destroying the root takes the nested levels with it.
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(item.children));
                    break;
                case MenuItem::Kind::Item:
                    w = gtk_menu_item_new_with_label(item.text.c_str());
                    break;
            }
            gtk_widget_set_sensitive(w, item.enabled);
            if (item.kind == MenuItem::Kind::Item || item.kind == MenuItem::Kind::Check) {
                // Connected after the initial check state, so building fires nothing.
                g_signal_connect_data(
                    w, "activate", G_CALLBACK(&XEmbedTray::on_activate), new ItemData{this, item.id},
                    [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags{});
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
        }
        return m;
    }

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* d = static_cast<ItemData*>(data);
        // The handler may rebuild the menu (and so free d): copy first.
        const std::string id = d->id;
        XEmbedTray* tray = d->tray;
        // Only the id is passed on. GTK flips the mark of a check item itself, and the new state
        // is not part of the call.
        if (tray->callbacks_.on_menu) tray->callbacks_.on_menu(id);
    }

    // X numbers the buttons 1 left, 2 middle, 3 right. Any other number, such as 8, is reported as
    // Left.
    static MouseButton button_of(guint b) {
        return b == 3 ? MouseButton::Right : b == 2 ? MouseButton::Middle : MouseButton::Left;
    }

    // GDK sends a double click as two ordinary presses with an extra GDK_2BUTTON_PRESS after the
    // second, so on_icon sees two Click events before the DoubleClick. The triple-press event is
    // dropped.
    static gboolean on_press(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
        auto* t = static_cast<XEmbedTray*>(self);
        const auto kind = ev->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick : TrayIconEvent::Kind::Click;
        if (ev->type == GDK_3BUTTON_PRESS) return FALSE;
        if (t->callbacks_.on_icon) t->callbacks_.on_icon(TrayIconEvent{kind, button_of(ev->button), ButtonState::Down});
        // The menu is tested after on_icon has run, so a menu installed by that callback is the
        // one that opens. The extra double-click event does not open it again.
        if (ev->button == 1 && t->menu_on_left_click_ && t->menu_ != nullptr && ev->type == GDK_BUTTON_PRESS)
            gtk_menu_popup_at_pointer(GTK_MENU(t->menu_), reinterpret_cast<GdkEvent*>(ev));
        // FALSE lets GtkStatusIcon carry on with its own handling, which emits popup-menu for a
        // right click; returning TRUE would keep on_popup from running.
        return FALSE;
    }

    static gboolean on_release(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
        auto* t = static_cast<XEmbedTray*>(self);
        if (t->callbacks_.on_icon)
            t->callbacks_.on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, button_of(ev->button), ButtonState::Up});
        return FALSE;
    }

    static void on_popup(GtkStatusIcon*, guint, guint, gpointer self) {
        auto* t = static_cast<XEmbedTray*>(self);
        // With a null trigger, GTK falls back to the event it is currently handling.
        if (t->menu_ != nullptr) gtk_menu_popup_at_pointer(GTK_MENU(t->menu_), nullptr);
    }

    TrayCallbacks callbacks_;
    GtkStatusIcon* icon_ = nullptr;
    // Null until the first set_menu, so both popup paths test it.
    GtkWidget* menu_ = nullptr;
    bool menu_on_left_click_ = true;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// Looks for a running tray by asking who owns the X selection that a tray manager must hold for
// its screen. For screen 0 that selection is _NET_SYSTEM_TRAY_S0.
bool xembed_tray_available() {
    GdkDisplay* display = gdk_display_get_default();
    // The X11 calls below are valid only on an X11 display, so a Wayland session answers false
    // here.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int number = gdk_x11_screen_get_screen_number(screen);
    G_GNUC_END_IGNORE_DEPRECATIONS
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", number);
    // An X error outside a trap would end the process under GDK's default handler; inside it,
    // errors are discarded.
    gdk_x11_display_error_trap_push(display);
    // False creates the atom if nobody has interned it yet, so a display that never had a tray
    // yields an unowned selection, not an invalid atom.
    const Atom atom = XInternAtom(x, selection.c_str(), False);
    const Window owner = XGetSelectionOwner(x, atom);
    gdk_x11_display_error_trap_pop_ignored(display);
    return owner != None;
}

std::unique_ptr<TrayBackend> make_xembed_tray(std::string title, GdkPixbuf* image, TrayCallbacks callbacks) {
    return std::make_unique<XEmbedTray>(std::move(title), image, std::move(callbacks));
}

}  // namespace kestro_vadu::shell

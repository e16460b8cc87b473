// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu,
// spoken over GDBus directly: left click (Activate) must reach the agent as
// a click rather than open the menu, and the item needs a tooltip.

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/tray_backend.h"

namespace kestro_vadu::shell {
namespace {

// Exports two objects on the session bus, an item and its menu, and turns a panel's calls on them
// into the shell's tray callbacks. The setters only store new state and emit a signal; the panel
// then reads the state back through the property getters or GetLayout. The item registers with the
// watcher once its own bus name is held and a watcher is present, whichever comes last. Method
// calls are answered before the shell's callback runs. The bus callbacks hold a plain pointer to
// the tray, so the destructor detaches them before it frees anything.
constexpr std::string_view kTarget = "kestro_vadu_lib::shell";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Registration passes only a bus name, so the item has to sit at the path that hosts look under by
// convention.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property, so the property, the exported object and
// the menu signals must all use this one constant.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls against this description: a method that is not listed, or arguments
// of another type, are refused before item_method runs. A new method or property therefore needs
// an entry here as well as a branch in the handler.
constexpr const char* kItemXml = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// The argument types here are what menu_method relies on when it unpacks its parameters without
// checking them. Changing a signature means changing the matching g_variant_get format too.
constexpr const char* kMenuXml = R"XML(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
 </interface>
</node>)XML";

// The menu flattened into numbered nodes; node 0 is the root.
struct Node {
    MenuItem::Kind kind = MenuItem::Kind::Item;
    // What on_menu receives. An item whose id is empty can be clicked, but run_menu_handler then
    // reports nothing.
    std::string item_id;
    std::string text;
    bool enabled = true;
    // Flipped here when the user clicks a check item, and overwritten by the next set_menu.
    bool checked = false;
    // Positions in the node list, in display order. They are numbers and not pointers because the
    // list reallocates while it grows.
    std::vector<std::int32_t> children;
};

// A single underscore in a dbusmenu label marks the access key, so each one is doubled to show
// literally: "a_b" becomes "a__b".
std::string mnemonic_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// ARGB32 in network byte order, as the item's pixmaps are defined.
GVariant* pixmap_variant(GdkPixbuf* source, int size) {
    // The result is a square whatever the shape of the source, so an image that is not square is
    // stretched.
    GdkPixbuf* px = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER);
    if (px == nullptr) return nullptr;
    const int w = gdk_pixbuf_get_width(px), h = gdk_pixbuf_get_height(px);
    const int stride = gdk_pixbuf_get_rowstride(px), channels = gdk_pixbuf_get_n_channels(px);
    const bool alpha = gdk_pixbuf_get_has_alpha(px);
    const guchar* pixels = gdk_pixbuf_read_pixels(px);
    std::vector<guchar> argb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are stepped by the stride, which can be larger than width times channels
            // because GdkPixbuf may pad each row.
            const guchar* p = pixels + y * stride + x * channels;
            guchar* q = argb.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4;
            // GdkPixbuf stores R, G, B and then A, so alpha moves to the front. An RGB pixel 10 20
            // 30 without an alpha channel becomes ff 10 20 30, fully opaque.
            q[0] = alpha ? p[3] : 0xff;
            q[1] = p[0];
            q[2] = p[1];
            q[3] = p[2];
        }
    g_object_unref(px);
    // The bytes are copied into the variant, so the vector may go away on return. The variant is
    // floating and is taken over by the tuple built next.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    return g_variant_new("(ii@ay)", w, h, bytes);
}

class StatusNotifierTray final : public TrayBackend {
public:
    // The bus must not be null, since a reference is taken unconditionally. The bus name joins the
    // process id and a fixed suffix: process 4321 asks for org.kde.StatusNotifierItem-4321-1, so
    // the scheme allows for one item per process.
    StatusNotifierTray(GDBusConnection* bus, std::string id, std::string title, GdkPixbuf* image,
                       TrayCallbacks callbacks)
        : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
          id_(std::move(id)),
          title_(std::move(title)),
          callbacks_(std::move(callbacks)),
          name_(fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())) {
        // Pixmaps and the root node are set before the objects are exported, so a getter cannot
        // meet a null pixmaps_ and GetLayout has a node 0 to describe even before a menu is set.
        set_pixmaps(image);
        nodes_.push_back(Node{});
        item_info_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        menu_info_ = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
        // The null entry in both tables is the property setter: every property in the two
        // descriptions is read-only.
        static const GDBusInterfaceVTable item_vtable = {
            &StatusNotifierTray::item_method, &StatusNotifierTray::item_get, nullptr, {}};
        static const GDBusInterfaceVTable menu_vtable = {
            &StatusNotifierTray::menu_method, &StatusNotifierTray::menu_get, nullptr, {}};
        GError* err = nullptr;
        item_reg_ = g_dbus_connection_register_object(bus_, kItemPath, item_info_->interfaces[0], &item_vtable, this,
                                                      nullptr, &err);
        // A failed registration is logged and leaves its id at zero, which the destructor skips.
        // log_error also resets err to null, as the next call needs it.
        if (err != nullptr) log_error("register the item object", err);
        menu_reg_ = g_dbus_connection_register_object(bus_, kMenuPath, menu_info_->interfaces[0], &menu_vtable, this,
                                                      nullptr, &err);
        if (err != nullptr) log_error("register the menu object", err);
        // The name is requested after the objects are exported, so a host that sees the name can
        // query the item at once.
        own_id_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               &StatusNotifierTray::name_acquired, nullptr, this, nullptr);
        // The watch also reports a watcher that is already running, so no separate check is needed
        // at startup.
        watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &StatusNotifierTray::watcher_appeared,
                                                   &StatusNotifierTray::watcher_vanished, this, nullptr);
    }

    ~StatusNotifierTray() override {
        // The watch and the name go first, so that neither can call back into a half-destroyed
        // tray. The objects follow, and only then is the state their handlers read released.
        if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
        if (own_id_ != 0) g_bus_unown_name(own_id_);
        if (item_reg_ != 0) g_dbus_connection_unregister_object(bus_, item_reg_);
        if (menu_reg_ != 0) g_dbus_connection_unregister_object(bus_, menu_reg_);
        // Replies to the last method calls (the quit item's Event among them)
        // must leave before the process does.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        // Drops this tray's reference only; the set kept on the image lives on with the image.
        if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
        g_dbus_node_info_unref(item_info_);
        g_dbus_node_info_unref(menu_info_);
        g_object_unref(bus_);
    }

    // The signal carries no picture. It tells hosts to read IconPixmap again, so the new pixmaps
    // must be in place before it goes out. A null image gives an empty list.
    void set_icon(GdkPixbuf* image) override {
        set_pixmaps(image);
        emit_item_signal("NewIcon");
    }

    void set_tooltip(const std::string& text) override {
        tooltip_ = text;
        emit_item_signal("NewToolTip");
    }

    // Replaces the whole menu and numbers it afresh, so the ids given to hosts hold only until the
    // next call.
    void set_menu(const Menu& menu) override {
        nodes_.clear();
        // The root has to be pushed first, because its id is its position and the protocol's root
        // is 0.
        nodes_.push_back(Node{});
        for (const auto& item : menu) {
            // add_node grows nodes_: no reference into it may be held across.
            const std::int32_t id = add_node(item);
            nodes_[0].children.push_back(id);
        }
        // Raised before the signal so that the announced number matches what GetLayout will
        // report. The count starts at 1, so the first menu is announced as revision 2. Parent 0 in
        // the signal tells hosts to fetch the tree from the root.
        ++revision_;
        g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                      g_variant_new("(ui)", revision_, 0), nullptr);
    }

    // The interface declares no signal for ItemIsMenu, so a host sees the new value when it next
    // reads the property.
    void set_menu_on_left_click(bool on) override { item_is_menu_ = on; }

private:
    // Numbers the tree depth first, parent before children. For a menu of A with children B and C,
    // followed by D, the ids are A 1, B 2, C 3 and D 4.
    std::int32_t add_node(const MenuItem& item) {
        Node n;
        n.kind = item.kind;
        n.item_id = item.id;
        n.text = item.text;
        n.enabled = item.enabled;
        n.checked = item.checked;
        const auto id = static_cast<std::int32_t>(nodes_.size());
        nodes_.push_back(n);
        // The child ids are gathered in a local list because each recursive call may reallocate
        // nodes_. The parent is looked up again by index once they are all known.
        std::vector<std::int32_t> kids;
        for (const auto& child : item.children) kids.push_back(add_node(child));
        nodes_[static_cast<std::size_t>(id)].children = std::move(kids);
        return id;
    }

    // Keeps pixmaps_ a full reference and never null. The two cases differ in ownership: the set
    // kept on the image is borrowed and needs a reference of its own, while the new empty array is
    // floating and has to be sunk.
    void set_pixmaps(GdkPixbuf* image) {
        if (pixmaps_ != nullptr) g_variant_unref(pixmaps_);
        pixmaps_ = image != nullptr ? g_variant_ref(pixmaps_of(image))
                                    : g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0));
    }

    // Scaling the 512-pixel image to seven sizes costs tens of
    // milliseconds: the pixmaps are made once per image and kept with it
    // (the shell keeps the images it shows).
    static GVariant* pixmaps_of(GdkPixbuf* image) {
        static const GQuark key = g_quark_from_static_string("kestro-vadu-tray-pixmaps");
        // Returns a borrowed pointer, here and below; it lasts as long as the image does. The set
        // is not rebuilt if the image's pixels change, so a new icon must come as a new GdkPixbuf.
        if (auto* kept = static_cast<GVariant*>(g_object_get_qdata(G_OBJECT(image), key))) return kept;
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
        // A size that cannot be scaled is left out and the others are still offered. All seven
        // hold 25,124 pixels, so about 100 KB is kept per image.
        for (int size : {16, 22, 24, 32, 48, 64, 128})
            if (GVariant* v = pixmap_variant(image, size)) g_variant_builder_add_value(&b, v);
        GVariant* made = g_variant_ref_sink(g_variant_builder_end(&b));
        // Hands the sunk reference to the image, which releases it when it is destroyed or the
        // data is replaced.
        g_object_set_qdata_full(G_OBJECT(image), key, made, reinterpret_cast<GDestroyNotify>(g_variant_unref));
        return made;
    }

    // No destination is given, so the signal is broadcast. The body is empty, which suits the
    // signals sent here but not NewStatus, whose description has a string argument.
    void emit_item_signal(const char* name) {
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", name, nullptr, nullptr);
    }

    // Once per appearance of a watcher, and only with the item's name owned.
    void register_with_watcher() {
        // Called from both name_acquired and watcher_appeared, in whatever order they come. If the
        // name arrives first, watcher_owner_ is still empty and this returns; when a watcher such
        // as :1.42 appears, the item registers. A further call finds the same owner in
        // registered_with_ and does nothing.
        if (!name_owned_ || watcher_owner_.empty() || registered_with_ == watcher_owner_) return;
        // Recorded before the answer is known, so a refusal is logged and not retried until the
        // watcher goes away or changes owner.
        registered_with_ = watcher_owner_;
        g_dbus_connection_call(bus_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               &StatusNotifierTray::registered, nullptr);
    }

    // Takes nothing from the tray, and the call passes null as its data, so a reply that arrives
    // after the tray is destroyed does no harm.
    static void registered(GObject* source, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
        if (r != nullptr) {
            g_variant_unref(r);
            base::log::info(kTarget, "[TRAY] Tray icon registered with the StatusNotifierWatcher");
        } else {
            base::log::warn(kTarget, "[TRAY] StatusNotifierWatcher refused the tray icon: {}", err->message);
            g_error_free(err);
        }
    }

    static void name_acquired(GDBusConnection*, const gchar*, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        t->name_owned_ = true;
        t->register_with_watcher();
    }

    // A watcher that starts (or restarts) after the agent forgets its items.
    static void watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        t->watcher_owner_ = owner;
        t->register_with_watcher();
    }
    static void watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        // Both names are cleared, so the next watcher counts as new and the item registers again.
        t->watcher_owner_.clear();
        t->registered_with_.clear();
    }

    // Takes the pointer by reference so that clearing it also resets the caller's variable.
    static void log_error(const char* what, GError*& err) {
        base::log::warn(kTarget, "[TRAY] Could not {}: {}", what, err->message);
        g_clear_error(&err);
    }

    void click(MouseButton button) {
        if (!callbacks_.on_icon) return;
        // A click is a press and a release, as the agent's handler expects.
        for (auto state : {ButtonState::Down, ButtonState::Up})
            callbacks_.on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, button, state});
    }

    static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                            GDBusMethodInvocation* inv, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        // Answered first, so the host does not wait for the shell's handler. None of the item's
        // methods returns a value, so one empty reply serves them all.
        g_dbus_method_invocation_return_value(inv, nullptr);
        const std::string m = method;
        // The coordinates sent with the call are not passed on. Scroll has no branch: it is
        // answered and causes no event.
        if (m == "Activate")
            t->click(MouseButton::Left);
        else if (m == "ContextMenu")
            t->click(MouseButton::Right);
        else if (m == "SecondaryActivate")
            t->click(MouseButton::Middle);
    }

    // A null result must come with error set, as in the last lines; GDBus turns that into an error
    // reply.
    static GVariant* item_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError** error, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        const std::string p = property;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(t->id_.c_str());
        if (p == "Title") return g_variant_new_string(t->title_.c_str());
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        // GDBus releases the value a getter returns, so a kept variant needs an extra reference.
        // The others are new and floating, and are simply taken over.
        if (p == "IconPixmap") return g_variant_ref(t->pixmaps_);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        // The fields are icon name, icon pixmaps, title and description; the tooltip text is sent
        // as the title.
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 t->tooltip_.c_str(), "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(t->item_is_menu_);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    // Ids come from other processes, so they are range-checked here. The pointer holds only until
    // nodes_ next changes.
    const Node* node(std::int32_t id) const {
        if (id < 0 || static_cast<std::size_t>(id) >= nodes_.size()) return nullptr;
        return &nodes_[static_cast<std::size_t>(id)];
    }

    // The root gets only its submenu marker, and an unknown id gets an empty dictionary rather
    // than an error. The result is floating, so the caller must sink it or pass it into another
    // variant.
    GVariant* node_properties(std::int32_t id) const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        const Node* n = node(id);
        if (n != nullptr && id != 0) {
            if (n->kind == MenuItem::Kind::Separator) {
                g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
            } else {
                g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(mnemonic_escaped(n->text).c_str()));
                g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(n->enabled));
            }
            // The toggle properties are sent for check items alone; their presence is what makes a
            // host draw a check mark.
            if (n->kind == MenuItem::Kind::Check) {
                g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
                g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(n->checked ? 1 : 0));
            }
            if (n->kind == MenuItem::Kind::Submenu)
                g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (id == 0) {
            g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
        }
        return g_variant_builder_end(&b);
    }

    // A depth of 0 gives the node alone, 1 adds its direct children, and a negative depth gives
    // the whole subtree. With depth 1 from the root, a submenu is listed without its entries, but
    // its children-display property still shows that it has some.
    GVariant* layout(std::int32_t id, int depth) const {
        GVariantBuilder kids;
        g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
        const Node* n = node(id);
        if (n != nullptr && depth != 0)
            for (std::int32_t c : n->children) g_variant_builder_add(&kids, "v", layout(c, depth < 0 ? -1 : depth - 1));
        return g_variant_new("(i@a{sv}@av)", id, node_properties(id), g_variant_builder_end(&kids));
    }

    // Returns the item id to hand to the menu handler, or "".
    std::string handle_event(std::int32_t id, const std::string& event) {
        // Other events, such as hovering, are ignored, and so are the root and ids outside the
        // list.
        if (event != "clicked" || id <= 0 || static_cast<std::size_t>(id) >= nodes_.size()) return {};
        Node& n = nodes_[static_cast<std::size_t>(id)];
        // The state is checked here too and not left to the host, which may act on a layout it
        // fetched earlier.
        if (!n.enabled || n.kind == MenuItem::Kind::Separator || n.kind == MenuItem::Kind::Submenu) return {};
        if (n.kind == MenuItem::Kind::Check) {
            // The mark changes before the shell hears of the click, and the host is told at once.
            // Only toggle-state is sent and the layout stays the same, so revision_ is not raised.
            n.checked = !n.checked;
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&props, "{sv}", "toggle-state", g_variant_new_int32(n.checked ? 1 : 0));
            GVariantBuilder updated;
            g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
            g_variant_builder_add(&updated, "(i@a{sv})", id, g_variant_builder_end(&props));
            g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "ItemsPropertiesUpdated",
                                          g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                                        g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)),
                                          nullptr);
        }
        // Returned as a copy, because the handler that receives it may set a new menu and so clear
        // nodes_.
        return n.item_id;
    }

    void run_menu_handler(const std::string& item_id) {
        if (!item_id.empty() && callbacks_.on_menu) callbacks_.on_menu(item_id);
    }

    static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* t = static_cast<StatusNotifierTray*>(self);
        const std::string m = method;
        if (m == "GetLayout") {
            gint32 parent = 0, depth = -1;
            // The list of wanted property names is skipped, so replies carry every property a node
            // has.
            g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
            // An unknown parent falls back to the root, so the host still gets a valid layout.
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(u@(ia{sv}av))", t->revision_, t->layout(t->node(parent) ? parent : 0, depth)));
        } else if (m == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            g_variant_get(params, "(ai^a&s)", &ids, nullptr);
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id = 0;
            // Ids that are not in the menu are left out of the reply instead of failing the whole
            // request.
            while (g_variant_iter_next(ids, "i", &id))
                if (t->node(id) != nullptr) g_variant_builder_add(&b, "(i@a{sv})", id, t->node_properties(id));
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
        } else if (m == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            // Sunk because the dictionary is only searched here and not handed on. The looked-up
            // value has its own reference, so it outlives the dictionary and is released after the
            // reply.
            GVariant* props = g_variant_ref_sink(t->node_properties(id));
            GVariant* v = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(props);
            // An unknown item ends up here as well, since its dictionary is empty.
            if (v == nullptr)
                g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no property %s on item %d", name, id);
            else
                g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
            if (v != nullptr) g_variant_unref(v);
        } else if (m == "Event") {
            gint32 id = 0;
            const gchar* event = nullptr;
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            const std::string item = t->handle_event(id, event);
            // The reply is queued before the handler runs. A handler that ends the program
            // therefore leaves an answer behind for the destructor's flush to send.
            g_dbus_method_invocation_return_value(inv, nullptr);
            t->run_menu_handler(item);
        } else if (m == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            // The batch runs in three steps: every event updates the menu state, one reply is
            // sent, then the handlers run in event order. A handler that replaces the menu thus
            // cannot change what the later ids in the batch refer to.
            std::vector<std::string> items;
            gint32 id = 0;
            const gchar* event = nullptr;
            GVariant* data = nullptr;
            guint32 ts = 0;
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &ts)) {
                items.push_back(t->handle_event(id, event));
                // Each step of the iterator hands out a new reference to the event data, which has
                // to be released even though it is not used. The event name is borrowed and needs
                // no release.
                g_variant_unref(data);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(
                inv, g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
            for (const auto& item : items) t->run_menu_handler(item);
        } else if (m == "AboutToShow") {
            // No update is ever asked for here, because set_menu already announces each new layout
            // when it is made.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
        } else if (m == "AboutToShowGroup") {
            GVariant* empty1 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
            GVariant* empty2 = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai@ai)", empty1, empty2));
        } else {
            g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                                  method);
        }
    }

    // These values are constants, so the tray pointer is not needed and no change signal goes with
    // them.
    static GVariant* menu_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                              GError** error, gpointer) {
        const std::string p = property;
        if (p == "Version") return g_variant_new_uint32(3);
        if (p == "TextDirection") return g_variant_new_string("ltr");
        if (p == "Status") return g_variant_new_string("normal");
        if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    GDBusConnection* bus_;
    std::string id_;
    std::string title_;
    TrayCallbacks callbacks_;
    std::string name_;
    std::string tooltip_;
    // An owned list of scaled icons, ready to be returned as IconPixmap.
    GVariant* pixmaps_ = nullptr;
    // Holds until set_menu_on_left_click is called, which the following tray does right after
    // creating this one.
    bool item_is_menu_ = true;
    bool name_owned_ = false;
    std::string watcher_owner_;    // unique name of the watcher now on the bus
    std::string registered_with_;  // the watcher the item registered with
    // The index is the menu id sent over the bus, and entry 0 is always the root.
    std::vector<Node> nodes_;
    guint32 revision_ = 1;
    GDBusNodeInfo* item_info_ = nullptr;
    GDBusNodeInfo* menu_info_ = nullptr;
    // GDBus handles, where zero means that there is nothing to release.
    guint item_reg_ = 0, menu_reg_ = 0, own_id_ = 0, watch_id_ = 0;
};

}  // namespace

bool status_notifier_watcher_available(GDBusConnection* bus) {
    if (bus == nullptr) return false;
    // A watcher that is already running is looked for first, then one the bus could start on
    // demand. Each call blocks for up to 2000 milliseconds, so a bus that does not answer can hold
    // the caller for about four seconds.
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        const bool has_owner = std::string_view(method) == "NameHasOwner";
        GVariant* r =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        method, has_owner ? g_variant_new("(s)", kWatcherName) : nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // A failed call counts as not found, and the other question is still asked.
        if (r == nullptr) continue;
        bool found = false;
        if (has_owner) {
            gboolean b = FALSE;
            g_variant_get(r, "(b)", &b);
            found = b;
        } else {
            GVariantIter* it = nullptr;
            const gchar* name = nullptr;
            g_variant_get(r, "(as)", &it);
            // The names are borrowed from the reply, which is why it is released only after the
            // loop.
            while (g_variant_iter_next(it, "&s", &name))
                if (std::string_view(name) == kWatcherName) found = true;
            g_variant_iter_free(it);
        }
        g_variant_unref(r);
        if (found) return true;
    }
    return false;
}

std::unique_ptr<TrayBackend> make_status_notifier_tray(GDBusConnection* bus, std::string id, std::string title,
                                                       GdkPixbuf* image, TrayCallbacks callbacks) {
    // Needs a bus that is not null; the following tray calls this only when it has one.
    return std::make_unique<StatusNotifierTray>(bus, std::move(id), std::move(title), image, std::move(callbacks));
}

}  // namespace kestro_vadu::shell

/*
 * Builds the fixed `AppContext` the agent starts from: the main window, the content-security
 * policy, the tray, the URL rules and the permission set. A short list of permission identifiers
 * is expanded through a catalogue of components into command keys, and each key is granted to the
 * local pages of two window labels. The tables are constants, so an identifier the catalogue does
 * not know is a programming mistake and throws `std::logic_error` instead of being dropped. Only
 * the policy's connection domains come from the given `AgentConfig`.
 */
#include "app/app_context.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "app/embedded_icons.h"

namespace kestro_vadu::app {

namespace {

constexpr const char* kDevUrl = "http://localhost:1420";
constexpr const char* kOpenUrlPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// One component of the shell's permission catalogue: its commands (each has
// an "allow-" and a "deny-" permission) and the members of its default set.
// A command may also be allowed by extra named permissions (the dialog's
// "allow-ask" and "allow-confirm" both allow `message`).
struct CatalogueComponent {
    // The part of a permission identifier before its last colon, such as "core:window".
    std::string_view key;
    std::vector<std::string_view> commands;
    // Names are spelled as in `commands`, with underscores. They are expanded without being
    // checked against that list, so a misspelt one would become a key for a command that does not
    // exist.
    std::vector<std::string_view> default_set;
    std::vector<std::pair<std::string_view, std::string_view>> extra_allows;  // permission -> command
};

// A component whose default set allows every one of its commands.
CatalogueComponent whole(std::string_view key, std::vector<std::string_view> commands,
                         std::vector<std::pair<std::string_view, std::string_view>> extra_allows) {
    // Copied before `commands` is moved from in the return below; the other order would leave the
    // default set empty.
    auto default_set = commands;
    return {key, std::move(commands), std::move(default_set), std::move(extra_allows)};
}

const std::vector<CatalogueComponent>& catalogue() {
    // Built once, on the first call, and never changed, so the references that `component` hands
    // out stay valid.
    static const std::vector<CatalogueComponent> c = {
        {"core:app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version", "app_hide", "app_show", "set_app_theme", "set_dock_visibility",
          "default_window_icon", "fetch_data_store_identifiers", "remove_data_store"},
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"},
         {}},
        whole("core:event", {"emit", "emit_to", "listen", "unlisten"}, {}),
        whole("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}),
        whole("core:menu",
              {"append",
               "create_default",
               "get",
               "insert",
               "is_checked",
               "is_enabled",
               "items",
               "new",
               "popup",
               "prepend",
               "remove",
               "remove_at",
               "set_accelerator",
               "set_as_app_menu",
               "set_as_help_menu_for_nsapp",
               "set_as_window_menu",
               "set_as_windows_menu_for_nsapp",
               "set_checked",
               "set_enabled",
               "set_icon",
               "set_text",
               "text"},
              {}),
        whole("core:path",
              {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
              {}),
        whole("core:resources", {"close"}, {}),
        whole(
            "core:tray",
            {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
             "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
            {}),
        {"core:webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size", "create_webview_window",
          "create_webview", "webview_close", "webview_show", "webview_hide", "reparent", "print",
          "clear_all_browsing_data", "set_webview_size", "set_webview_position", "set_webview_focus",
          "set_webview_zoom", "set_webview_background_color"},
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
         {}},
        {"core:window",
         {"activity_name",
          "available_monitors",
          "current_monitor",
          "cursor_position",
          "get_all_windows",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "scale_factor",
          "scene_identifier",
          "theme",
          "title",
          "close",
          "create",
          "hide",
          "request_user_attention",
          "set_focus",
          "set_size",
          "show",
          "unminimize",
          "center",
          "destroy",
          "maximize",
          "minimize",
          "unmaximize",
          "toggle_maximize",
          "start_dragging",
          "start_resize_dragging",
          "set_position",
          "set_always_on_top",
          "set_title",
          "set_decorations",
          "set_resizable",
          "set_fullscreen",
          "set_skip_taskbar",
          "set_min_size",
          "set_max_size",
          "set_icon"},
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"},
         {}},
        {"clipboard-manager", {"read_text", "write_text", "clear", "read_image", "write_html", "write_image"}, {}, {}},
        {"deep-link", {"get_current", "register", "unregister", "is_registered"}, {"get_current"}, {}},
        {"dialog", {"message", "open", "save"}, {}, {{"allow-ask", "message"}, {"allow-confirm", "message"}}},
        whole("notification",
              {"notify", "request_permission", "is_permission_granted", "register_action_types", "register_listener",
               "cancel", "get_active", "get_pending", "remove_active"},
              {}),
        {"shell", {"open", "execute", "spawn", "kill", "stdin_write"}, {"open"}, {}},
    };
    return c;
}

// The nine components whose default sets make up the default set of "core".
constexpr std::string_view kCoreDefaultMembers[] = {"core:app",  "core:event",   "core:image",
                                                    "core:menu", "core:path",    "core:resources",
                                                    "core:tray", "core:webview", "core:window"};

// Looks the key up by exact match, so "core:window" is found while plain "window" or "core"
// throws.
const CatalogueComponent& component(std::string_view key) {
    for (const auto& c : catalogue())
        if (c.key == key) return c;
    throw std::logic_error(fmt::format("permission catalogue has no component {}", key));
}

// Forms the key under which a grant is stored. The "core:" prefix is dropped: "core:window" with
// "set_size" gives "plugin:window|set_size", and "deep-link" with "get_current" gives
// "plugin:deep-link|get_current".
std::string command_key(std::string_view component_key, std::string_view command) {
    std::string_view comp = component_key;
    if (comp.rfind("core:", 0) == 0) comp.remove_prefix(5);
    return fmt::format("plugin:{}|{}", comp, command);
}

// Commands are written with underscores and permissions with hyphens: "set_size" becomes
// "set-size".
std::string permission_name_of(std::string_view command) {
    std::string s(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// The commands a permission identifier ("core:window:allow-show",
// "core:default", "deep-link:default") stands for, as command keys.
std::vector<std::string> resolve_permission(std::string_view id) {
    std::vector<std::string> out;
    // Must come before the split below: "core" is not a component of the catalogue, so the general
    // path would throw for this identifier.
    if (id == "core:default") {
        for (auto member : kCoreDefaultMembers)
            for (auto cmd : component(member).default_set) out.push_back(command_key(member, cmd));
        return out;
    }
    // Splits at the last colon because component keys may hold one themselves:
    // "core:window:allow-show" gives "core:window" and "allow-show".
    const auto colon = id.rfind(':');
    if (colon == std::string_view::npos) throw std::logic_error(fmt::format("bad permission {}", id));
    const auto comp_key = id.substr(0, colon);
    const auto name = id.substr(colon + 1);
    const auto& comp = component(comp_key);
    if (name == "default") {
        // A component with an empty default set, such as "dialog", yields an empty list here and
        // not an error.
        for (auto cmd : comp.default_set) out.push_back(command_key(comp.key, cmd));
        return out;
    }
    // The extra names are tried as well as the regular ones: "dialog:allow-ask" finds `message`
    // here, while "dialog:allow-message" finds it in the next loop.
    for (const auto& [perm, cmd] : comp.extra_allows)
        if (perm == name) out.push_back(command_key(comp.key, cmd));
    // The command is converted to the permission's spelling for the comparison, but the key keeps
    // the underscores: "allow-set-size" yields "plugin:window|set_size".
    for (auto cmd : comp.commands)
        if (name == "allow-" + permission_name_of(cmd)) out.push_back(command_key(comp.key, cmd));
    // Reached by a misspelt name and also by a "deny-" permission, since neither loop matches
    // those. Throwing keeps a typing mistake from silently leaving a page without a command.
    if (out.empty()) throw std::logic_error(fmt::format("permission catalogue has no permission {}", id));
    return out;
}

// Expands the list below into a map from command key to grants. To let the pages call another
// command, add its identifier here; the command must already be in the catalogue.
agent::PermissionSet build_permission_set() {
    // One capability for the panel and the conflict window, local pages only.
    static constexpr std::string_view kCapability[] = {
        "core:default",
        "core:window:allow-show",
        "core:window:allow-hide",
        "core:window:allow-close",
        "core:window:allow-create",
        "core:window:allow-set-size",
        "core:window:allow-set-focus",
        "core:window:allow-unminimize",
        "core:window:allow-request-user-attention",
        "core:webview:allow-create-webview-window",
        "clipboard-manager:allow-read-text",
        "clipboard-manager:allow-write-text",
        "deep-link:default",
        "dialog:allow-message",
        "shell:allow-open",
    };
    agent::PermissionSet set;
    agent::PermissionGrant grant;
    grant.local = true;
    // These are window labels. "main" has to agree with the label set in `build_app_context`;
    // "conflict" is not among the windows configured there.
    grant.window_patterns = {"conflict", "main"};
    for (auto id : kCapability)
        for (auto& key : resolve_permission(id)) {
            // Indexing creates an empty list for a new key. The check keeps a command that two
            // identifiers both allow from getting the same grant twice.
            auto& grants = set.allowed[key];
            if (grants.empty()) grants.push_back(grant);
        }
    return set;
}

std::string build_csp(const agent::AgentConfig& config) {
    // `connect-src` has to stay the last directive, because the loop appends its sources to the
    // end of the string.
    std::string csp = "default-src 'self'; img-src 'self' data:; connect-src 'self'";
    for (const auto& domain : config.csp_connect_domains) csp += fmt::format(" https://*.{}", domain);
    return csp;
}

}  // namespace

agent::AppContext build_app_context(std::shared_ptr<const agent::AssetSet> assets, const agent::AgentConfig& config) {
    agent::AppContext ctx;
    // The version is repeated as numbers in `ctx.package` below; change both together.
    ctx.identity = {"Kestro Vadu", "1.0.0", "fr.lumandra.vadu"};

    agent::WindowConfig w;
    // The permission grant names this label; renaming the window here alone would leave its pages
    // without their commands.
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = "Kestro Vadu";
    w.width = 420;
    w.height = 520;
    w.center = false;
    w.resizable = false;
    w.maximizable = true;
    w.minimizable = true;
    w.closable = true;
    w.fullscreen = false;
    w.maximized = false;
    w.focus = true;
    w.focusable = true;
    w.transparent = false;
    // The window starts hidden. Its pages hold "core:window:allow-show", so they are able to show
    // it themselves.
    w.visible = false;
    w.decorations = false;
    w.always_on_top = true;
    w.always_on_bottom = false;
    w.skip_taskbar = true;
    w.shadow = true;
    w.drag_drop_enabled = true;
    w.zoom_hotkeys_enabled = false;
    ctx.windows.push_back(std::move(w));

    ctx.security.csp = build_csp(config);
    ctx.security.amend_csp = true;
    ctx.security.local_file_protocol = false;

    ctx.tray = agent::TrayConfig{"main", tray_icon_normal_png(), true};

    ctx.build.dev_url = kDevUrl;
    ctx.build.dist_dir = "../dist";

    // The launcher entry registers the same scheme in its `MimeType` line, so the two must change
    // together.
    ctx.url_schemes = {"lmedit"};
    ctx.open_url = {true, kOpenUrlPattern};

    ctx.package = {"Kestro Vadu", 1, 0, 0, "", "", "kestro-edit"};
    // Throws when a listed identifier cannot be resolved, in which case no context is returned at
    // all.
    ctx.permissions = build_permission_set();
    ctx.window_icon_png = window_icon_png();
    ctx.assets = std::move(assets);
    return ctx;
}

}  // namespace kestro_vadu::app

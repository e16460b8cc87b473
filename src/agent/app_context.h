#pragma once
// The application context: the one value the desktop shell is started with.
// It holds the agent's built-in configuration (identity, the panel window,
// the content-security policy, the tray icon, the URL scheme, the open-URL
// rule), the permission set of the front-end pages and the embedded
// front-end assets. Built once at start-up by `build_app_context`, read-only
// afterwards and read from any thread without a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_config.h"

namespace kestro_vadu::agent {

// The embedded front-end files. The shell provides the implementation (its
// table is compressed into the program when it is built) and serves it
// through its asset scheme; the core only carries it to the shell.
class AssetSet {
public:
    virtual ~AssetSet() = default;
    // A fresh, fully decompressed copy of the file at `path` (which starts
    // with "/", compared exactly), or nothing.
    virtual std::optional<std::string> lookup(std::string_view path) const = 0;
    // The content-security hashes to add to the policy of the HTML page at
    // `path`: the global list followed by the page's own.
    virtual std::vector<std::string> csp_hashes(std::string_view path) const = 0;
};

struct Identity {
    std::string product_name;  // "Kestro Vadu"
    std::string version;       // "1.0.0"
    std::string identifier;    // "fr.lumandra.vadu"
};

struct PackageInfo {
    std::string name;  // "Kestro Vadu"
    int version_major = 0;
    int version_minor = 0;
    int version_patch = 0;
    std::string authors;
    std::string description;
    std::string crate_name;  // short program name "kestro-edit"
};

// One window the shell creates at start. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    bool create = true;
    std::string url;  // a page of the embedded asset set, e.g. "index.html"
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
};

struct SecurityConfig {
    // The content-security policy of every HTML page the shell serves; the
    // shell adds the asset set's hashes and its own nonces to it.
    std::string csp;
    bool amend_csp = true;             // add hashes and nonces
    bool local_file_protocol = false;  // pages cannot load local files by path
};

struct TrayConfig {
    std::string id;                          // "main"
    std::span<const std::uint8_t> icon_png;  // the normal tray image
    bool menu_on_left_click = true;          // setup turns it off
};

// The shell's open-URL facility: a target is opened only when it matches.
struct OpenUrlConfig {
    bool enabled = true;
    std::string pattern;  // ECMAScript regular expression, matched from the start
};

struct BuildConfig {
    std::string dev_url;   // development server, used by development builds only
    std::string dist_dir;  // "../dist"
};

// One rule of the permission set: the page-side shell command with the key
// `command` may be sent by local pages from windows whose labels match one of
// `window_patterns` (glob patterns).
struct PermissionGrant {
    bool local = true;
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

// Which page-side shell commands ("plugin:<component>|<command>") each window
// may send. The agent's own 24 commands are outside the set: local pages may
// call them from any window.
class PermissionSet {
public:
    std::map<std::string, std::vector<PermissionGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<PermissionGrant>, std::less<>> denied;
    bool own_commands_under_acl = false;

    // The access decision for one page command; `page_is_local` is true only
    // for pages of the shell's own asset scheme.
    bool allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
                bool page_is_local) const;

    // The text a refused call fails with: "Command {} not allowed by ACL".
    static std::string refusal_text(std::string_view command);
};

struct AppContext {
    Identity identity;
    PackageInfo package;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::optional<TrayConfig> tray;
    BuildConfig build;
    std::vector<std::string> url_schemes;  // "lmedit"
    OpenUrlConfig open_url;
    PermissionSet permissions;
    std::span<const std::uint8_t> window_icon_png;  // 32 x 32
    std::shared_ptr<const AssetSet> assets;
};

// Glob match with "*" (any run, also empty), "?" (one character) and "[...]"
// classes, as used by the permission set's window patterns.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace kestro_vadu::agent

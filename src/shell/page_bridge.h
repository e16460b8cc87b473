#pragma once
// The page side of the shell: the script every page of the application gets
// before its own scripts run (window.__KV_INTERNALS__), and the reading of
// the calls it sends. Everything here is plain data, so it is tested without
// a display.
//
// Wire form. The page posts one JSON text {"cmd": name, "args": object} to
// the script message handler "kv" and gets back one JSON text, either
// {"ok": true, "value": ...} or {"ok": false, "error": "text"}; the script
// turns the latter into a rejection with the text. Core commands travel
// under their own names; the shell's own commands under
// "plugin:<component>|<command>", the names the permission set grants.
// Events reach the page as __KV_INTERNALS__.__deliver(name, payload JSON
// text) for the windows that listen to that name; a closed window is
// announced to every window with the event "kv://window-destroyed" and the
// payload {"label": label}.

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kestro_vadu::shell {

// The asset scheme and the address every page of the application has.
inline constexpr std::string_view kAppScheme = "kestro";
inline constexpr std::string_view kAppOrigin = "kestro://localhost";
inline constexpr std::string_view kScriptHandlerName = "kv";
inline constexpr std::string_view kWindowDestroyedEvent = "kv://window-destroyed";

// The part of the page script that is the same in every window (its hash
// goes into the pages' policy), and the whole script for one window.
std::string_view page_script_body();
std::string page_script_for(std::string_view window_label);

// Whether an address is a page of the application ("kestro://localhost/...").
bool is_app_uri(std::string_view uri);

// The address of a page named from inside the application ("index.html",
// "/index.html?x"); an error for anything with a scheme or a host of its own.
base::Result<std::string> app_page_uri(std::string_view page);

struct PageCall {
    std::string cmd;
    nlohmann::json args;  // always an object
};
base::Result<PageCall> parse_page_call(std::string_view text);

// The reply texts the page script reads.
std::string reply_ok(const nlohmann::json& value);
std::string reply_error(std::string_view text);

// The JavaScript that hands one event to a page.
std::string deliver_script(std::string_view event, const nlohmann::json& payload);

// Options of a window created by a page.
struct CreateWindowOptions {
    std::string label;
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool focus = true;
    bool skip_taskbar = false;
    bool visible_on_all_workspaces = false;
};
base::Result<CreateWindowOptions> read_create_options(const nlohmann::json& args);

// Window labels hold letters, digits, "-", "/", ":" and "_" only.
bool is_valid_window_label(std::string_view label);

// A logical size from {"value": {"width": w, "height": h}} (also
// {"value": {"Logical": {...}}}); sizes must be positive and finite.
struct LogicalSize {
    double width = 0;
    double height = 0;
};
base::Result<LogicalSize> read_logical_size(const nlohmann::json& args);

// The open-URL rule: the target must match the configured pattern from its
// first character; with no pattern nothing may be opened.
bool may_open_url(const std::optional<std::regex>& pattern, std::string_view target);

// The arguments, from index `first` on, that are URLs of one of the schemes
// (the scheme compared without letter case), in order.
std::vector<std::string> scheme_urls(const std::vector<std::string>& schemes, const std::vector<std::string>& args,
                                     std::size_t first);

// A required text member of the arguments.
base::Result<std::string> read_text_arg(const nlohmann::json& args, std::string_view key, std::string_view command);

}  // namespace kestro_vadu::shell

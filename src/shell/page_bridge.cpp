/*
 * Builds and reads the texts that pass between a page and the shell. A call from the page script
 * arrives as one JSON text; parse_page_call splits it into a command name and an argument object,
 * the read functions check the arguments, and reply_ok or reply_error makes the text that settles
 * the page's promise. Events go the other way: deliver_script wraps a name and payload in a script
 * that calls the page's listeners. The native functions keep no state between calls, since the
 * listener table lives in the page. Bad input comes back as a base::Error with readable text, not
 * as an exception.
 */
#include "shell/page_bridge.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/text.h"

namespace kestro_vadu::shell {
namespace {

using nlohmann::json;

// Runs before any script of the page. The object it installs is frozen and
// not writable, so the page's own code cannot swap the channel; handlers are
// kept page-side and registered under an id before the shell is told, so no
// event sent right after registration is lost.
constexpr std::string_view kPageScriptBody = R"JS((function (label) {
  'use strict';
  if (window.__KV_INTERNALS__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kv;
  const text = (e) => (typeof e === 'string' ? e : (e && e.message) ? String(e.message) : String(e));
  const post = (cmd, args) => {
    if (!channel) return Promise.reject('desktop shell unavailable');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject('arguments cannot be sent: ' + text(e));
    }
    return channel.postMessage(message).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    }, (e) => { throw text(e); });
  };
  const listeners = new Map();
  let nextId = 1;
  const windowOps = new Map([
    ['show', 'show'], ['hide', 'hide'], ['close', 'close'], ['setFocus', 'set_focus'],
    ['unminimize', 'unminimize'], ['setSize', 'set_size'], ['requestUserAttention', 'request_user_attention'],
    ['isVisible', 'is_visible'], ['getAllWindows', 'get_all_windows'],
  ]);
  const internals = {
    currentWindowLabel: label,
    invoke: (cmd, args) => post(cmd, args),
    listen: (event, handler) => {
      const id = nextId++;
      const name = String(event);
      listeners.set(id, { event: name, handler });
      return post('plugin:event|listen', { event: name, handler: id })
        .then(() => id, (e) => { listeners.delete(id); throw e; });
    },
    unlisten: (id) => {
      const entry = listeners.get(id);
      if (!entry) return Promise.resolve();
      listeners.delete(id);
      return post('plugin:event|unlisten', { event: entry.event, eventId: id }).then(() => undefined);
    },
    emitTo: (target, event, payload) => post('plugin:event|emit_to', {
      target: { kind: 'AnyLabel', label: String(target) },
      event: String(event),
      payload: payload === undefined ? null : payload,
    }).then(() => undefined),
    window: (target, op, args) => {
      if (op === 'create') return post('plugin:webview|create_webview_window', { options: args || {} });
      const command = windowOps.get(op);
      if (!command) return Promise.reject('unknown window operation: ' + String(op));
      const call = { label: target === null || target === undefined ? label : String(target) };
      if (op === 'setSize') call.value = { width: args && args.width, height: args && args.height };
      if (op === 'requestUserAttention') call.value = { type: (args && args.kind) || 'Critical' };
      return post('plugin:window|' + command, call).then((v) => (v === null ? undefined : v));
    },
    openUrl: (url, app) => post('plugin:shell|open', app === undefined ? { path: url } : { path: url, with: app })
      .then(() => undefined),
    clipboardWriteText: (value) => post('plugin:clipboard-manager|write_text', { text: String(value) })
      .then(() => undefined),
    clipboardReadText: () => post('plugin:clipboard-manager|read_text', {}),
  };
  Object.defineProperty(internals, '__deliver', {
    value: (event, payloadText) => {
      let payload;
      try { payload = JSON.parse(payloadText); } catch (e) { return; }
      for (const entry of Array.from(listeners.values())) {
        if (entry.event !== event) continue;
        try { entry.handler(payload); } catch (e) { console.error(e); }
      }
    },
  });
  Object.freeze(internals);
  Object.defineProperty(window, '__KV_INTERNALS__', { value: internals, writable: false, configurable: false });
}))JS";

// The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
// Escaping to ASCII also covers U+2028 and U+2029, which older JavaScript does not accept raw
// inside a string literal.
std::string json_text(const json& j) {
    // ASCII only: the text goes into JavaScript source and JSON strings.
    return j.dump(-1, ' ', true, json::error_handler_t::replace);
}

base::Error arg_error(std::string_view key, std::string_view command, std::string_view reason) {
    return base::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// The order of the tests matters: is_number is also true for integers, so the integer test has to
// come first. 3 gives "integer `3`" and 3.5 gives "floating point `3.5`". Strings go through
// json_text, so quotes and control characters appear escaped in the message.
std::string type_name(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
    if (v.is_number()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_string()) return fmt::format("string {}", json_text(v));
    if (v.is_array()) return "sequence";
    return "map";
}

// A missing member and an explicit null both give the fallback. Other types are not converted: 1
// or "true" is an error.
base::Result<bool> opt_bool(const json& o, std::string_view key, bool fallback) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return fallback;
    if (!it->is_boolean())
        return arg_error(key, "plugin:webview|create_webview_window",
                         "invalid type: " + type_name(*it) + ", expected a boolean");
    return it->get<bool>();
}

base::Result<double> opt_size(const json& o, std::string_view key, double fallback) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return fallback;
    // is_number must be tested first, because get<double> throws on a string or an object. Zero is
    // refused as well as negative numbers, while a fraction such as 0.5 passes.
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0)
        return arg_error(key, "plugin:webview|create_webview_window",
                         "invalid value: " + type_name(*it) + ", expected a positive number");
    return it->get<double>();
}

}  // namespace

// The body is a parenthesised function expression that does nothing until it is called. Keeping
// the label out of it is what makes the text identical for every window.
std::string_view page_script_body() {
    return kPageScriptBody;
}

// Appends the call, so the label "main" ends the script with ("main");. The label is written as a
// JSON string, so a quote in it cannot end the literal early.
std::string page_script_for(std::string_view window_label) {
    return std::string(kPageScriptBody) + "(" + json_text(json(std::string(window_label))) + ");";
}

bool is_app_uri(std::string_view uri) {
    // The slash is part of the comparison, so a longer host that merely begins with "localhost"
    // does not match, and neither does the bare origin. substr shortens to what is there, so a
    // short address compares unequal instead of throwing.
    const std::string prefix = std::string(kAppOrigin) + "/";
    return uri.substr(0, prefix.size()) == prefix;
}

base::Result<std::string> app_page_uri(std::string_view page) {
    const auto stop = page.find_first_of("/?#");
    const auto colon = page.find(':');
    if ((colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) ||
        page.substr(0, 2) == "//" || page.find('\\') != std::string_view::npos)
        return base::Error(fmt::format("the page `{}` is not a page of the application", page));
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    // Both "" and "/" end up as the origin followed by a single slash.
    return std::string(kAppOrigin) + "/" + std::string(page);
}

base::Result<PageCall> parse_page_call(std::string_view text) {
    // Everything downstream (argument reading, events, answers) walks the
    // value recursively: nesting past the strict reader's limit is refused
    // here, before it can exhaust a thread's stack.
    bool too_deep = false;
    // The outermost container is reported with depth 0, so kMaxDepth nested containers pass and
    // one more sets the flag. From then on the callback rejects each event, so the deeper values
    // are not kept.
    auto depth_check = [&too_deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= base::json::kMaxDepth)
            too_deep = true;
        return !too_deep;
    };
    // The last argument turns exceptions off: a syntax error yields a discarded value, which is
    // tested below.
    json doc = json::parse(text, depth_check, false);
    // Tested before the document itself, because a refusal by the callback also leaves no usable
    // object and the general message would hide the reason.
    if (too_deep) return base::Error("malformed message from the page: nested too deeply");
    if (doc.is_discarded() || !doc.is_object()) return base::Error("malformed message from the page");
    auto cmd = doc.find("cmd");
    if (cmd == doc.end() || !cmd->is_string()) return base::Error("malformed message from the page: no command name");
    // Starting from an empty object lets a call with missing or null arguments pass, and keeps
    // args an object for the code that later looks up members in it.
    PageCall call{cmd->get<std::string>(), json::object()};
    if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
        if (!args->is_object()) return base::Error("malformed message from the page: arguments are not an object");
        call.args = std::move(*args);
    }
    return call;
}

std::string reply_ok(const json& value) {
    return json_text(json{{"ok", true}, {"value", value}});
}

// Error text from elsewhere may hold invalid UTF-8; json_text replaces the bad bytes, so the page
// still gets a reply it can parse.
std::string reply_error(std::string_view text) {
    return json_text(json{{"ok", false}, {"error", std::string(text)}});
}

std::string deliver_script(std::string_view event, const json& payload) {
    // The payload is encoded twice: {"a":1} first becomes JSON text, then a JavaScript string
    // literal holding that text, which __deliver passes to JSON.parse. The leading test makes the
    // script do nothing in a document where the object was not installed.
    return "window.__KV_INTERNALS__&&window.__KV_INTERNALS__.__deliver(" + json_text(json(std::string(event))) + "," +
           json_text(json(json_text(payload))) + ");";
}

bool may_open_url(const std::optional<std::regex>& pattern, std::string_view target) {
    return pattern && std::regex_search(target.begin(), target.end(), *pattern, std::regex_constants::match_continuous);
}

std::vector<std::string> scheme_urls(const std::vector<std::string>& schemes, const std::vector<std::string>& args,
                                     std::size_t first) {
    std::vector<std::string> out;
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string lower = base::ascii_lower(args[i]);
        for (const auto& s : schemes) {
            const std::string prefix = base::ascii_lower(s) + ":";
            // The length must be greater than the prefix, so a bare "foo:" is not taken. With the
            // scheme "Foo", the argument "FOO:bar" is lowered to "foo:bar" and matches the prefix
            // "foo:".
            if (lower.size() > prefix.size() && lower.compare(0, prefix.size(), prefix) == 0) {
                // The argument is returned in its original spelling, since the lowered copy would
                // change paths that depend on letter case. The break keeps it from being listed
                // twice when two schemes differ only in case.
                out.push_back(args[i]);
                break;
            }
        }
    }
    return out;
}

bool is_valid_window_label(std::string_view label) {
    if (label.empty()) return false;
    for (char c : label) {
        // Explicit ranges do not depend on the locale, and the bytes of a non-ASCII UTF-8 letter
        // fall outside them.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

base::Result<std::string> read_text_arg(const json& args, std::string_view key, std::string_view command) {
    auto it = args.find(key);
    if (it == args.end())
        return arg_error(key, command, fmt::format("command {} missing required key {}", command, key));
    // A null counts as a wrong type here, unlike in opt_bool and opt_size, where it means the
    // member was left out.
    if (!it->is_string()) return arg_error(key, command, "invalid type: " + type_name(*it) + ", expected a string");
    return it->get<std::string>();
}

// Stops at the first bad member and returns its error, so a caller gets a complete set of options
// or none. Members with other names are ignored.
base::Result<CreateWindowOptions> read_create_options(const json& args) {
    constexpr std::string_view kCommand = "plugin:webview|create_webview_window";
    auto it = args.find("options");
    if (it == args.end())
        return arg_error("options", kCommand, fmt::format("command {} missing required key options", kCommand));
    if (!it->is_object()) return arg_error("options", kCommand, "invalid type: " + type_name(*it) + ", expected a map");
    const json& o = *it;
    CreateWindowOptions out;
    auto label = read_text_arg(o, "label", kCommand);
    if (!label) return label.error();
    if (!is_valid_window_label(*label))
        return base::Error(
            fmt::format("window labels may hold only letters, digits and the characters -, /, : and _ (got {})",
                        json_text(*label)));
    out.label = std::move(*label);
    // Only the type is checked here; whether the text names a page of the application is decided
    // by app_page_uri.
    if (auto u = o.find("url"); u != o.end() && !u->is_null()) {
        if (!u->is_string())
            return arg_error("url", kCommand, "invalid type: " + type_name(*u) + ", expected a string");
        out.url = u->get<std::string>();
    }
    if (auto t = o.find("title"); t != o.end() && !t->is_null()) {
        if (!t->is_string())
            return arg_error("title", kCommand, "invalid type: " + type_name(*t) + ", expected a string");
        out.title = t->get<std::string>();
    }
    // Each row ties a member name to the field it fills. The field's current value serves as the
    // fallback, so the defaults of CreateWindowOptions stand: {"width": 1024} gives 1024 by 600.
    struct {
        std::string_view key;
        double* field;
    } sizes[] = {{"width", &out.width}, {"height", &out.height}};
    for (auto& s : sizes) {
        auto v = opt_size(o, s.key, *s.field);
        if (!v) return v.error();
        *s.field = *v;
    }
    struct {
        std::string_view key;
        bool* field;
    } flags[] = {{"center", &out.center},
                 {"resizable", &out.resizable},
                 {"decorations", &out.decorations},
                 {"alwaysOnTop", &out.always_on_top},
                 {"focus", &out.focus},
                 {"skipTaskbar", &out.skip_taskbar},
                 {"visibleOnAllWorkspaces", &out.visible_on_all_workspaces}};
    for (auto& f : flags) {
        auto v = opt_bool(o, f.key, *f.field);
        if (!v) return v.error();
        *f.field = *v;
    }
    return out;
}

base::Result<LogicalSize> read_logical_size(const json& args) {
    constexpr std::string_view kCommand = "plugin:window|set_size";
    auto it = args.find("value");
    if (it == args.end())
        return arg_error("value", kCommand, fmt::format("command {} missing required key value", kCommand));
    const json* v = &*it;
    // The contains test is required, because operator[] on a const object must not be given a
    // missing key. Moving the pointer avoids copying the inner object.
    if (v->is_object() && v->contains("Logical")) v = &(*v)["Logical"];
    if (!v->is_object()) return arg_error("value", kCommand, "invalid type: " + type_name(*v) + ", expected a map");
    LogicalSize out;
    // Both members are required, with no fallback. The page script's JSON.stringify drops an
    // undefined height, which is then reported as "height must be a positive number, got nothing".
    for (auto [key, field] : {std::pair{"width", &out.width}, std::pair{"height", &out.height}}) {
        auto m = v->find(key);
        if (m == v->end() || !m->is_number() || !std::isfinite(m->get<double>()) || m->get<double>() <= 0)
            return arg_error("value", kCommand,
                             fmt::format("{} must be a positive number, got {}", key,
                                         m == v->end() ? std::string("nothing") : type_name(*m)));
        *field = m->get<double>();
    }
    return out;
}

}  // namespace kestro_vadu::shell

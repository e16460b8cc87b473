// What the pages send: the asset scheme's answers, the permission check of
// every call, the shell's own commands and the hand-over of core commands.

#include <cmath>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/assets.h"
#include "shell/csp.h"
#include "shell/gtk_shell.h"

namespace kestro_vadu::shell {
namespace {

using nlohmann::json;

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// A reply that may be answered from any thread: the answer and the release
// both go to the main thread, where WebKit wants them.
struct ReplyHolder {
    ReplyPtr reply;
};

// Serves as the deleter of the shared holder, whose last copy may be dropped on another thread.
// g_idle_add_full may be called from any thread, and the delete then runs in the main loop.
// G_SOURCE_REMOVE makes it run once; a second run would delete the holder again.
void release_on_main(ReplyHolder* holder) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
            delete static_cast<ReplyHolder*>(d);
            return G_SOURCE_REMOVE;
        },
        holder, nullptr);
}

// Neither a string nor a floating point number is converted: 3 is accepted, "3" and 3.0 are
// refused. A missing key gets the same error.
base::Result<std::int64_t> read_id_arg(const json& args, std::string_view key, std::string_view command) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer())
        return base::Error(fmt::format("invalid args `{}` for command `{}`: expected an integer", key, command));
    return it->get<std::int64_t>();
}

}  // namespace

// Finishes the request exactly once, either with a not-found error or with the asset's bytes, so
// each new exit must do the same. A foreign address, an absent asset store and an unknown path all
// end in the same error.
void GtkShell::serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> served;
    if (uri != nullptr && is_app_uri(uri) && options_.context->assets)
        served = resolve_asset(*options_.context->assets, path != nullptr ? path : "");
    if (!served) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path != nullptr ? path : "");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    const auto size = static_cast<gint64>(served->bytes.size());
    // g_bytes_new copies the data, so the stream stays readable after this function returns and
    // the local asset is gone.
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    const std::string type(mime_type_for(served->key));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    // The response takes ownership of these headers when they are set below, which is why they are
    // not released at the end.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const auto& security = options_.context->security;
    // Only HTML pages carry the policy header, and an empty policy sends none. When amending is
    // on, the hashes of this page and a new nonce for this response are worked in; otherwise the
    // configured text goes out unchanged.
    if (is_html_path(served->key) && !security.csp.empty()) {
        const std::string policy =
            security.amend_csp
                ? amend_csp(security.csp, options_.context->assets->csp_hashes(served->key), make_csp_nonce())
                : security.csp;
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the references made here; the request holds its own for as long as it still has
    // to read.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Parses the call, checks where the page is and what it may do, and only then passes it on. The
// reply is either answered here or moved to the function that takes over, so a call is not left
// without an owner.
void GtkShell::handle_page_call(WindowEntry* entry, std::string_view text, ReplyPtr reply) {
    auto call = parse_page_call(text);
    if (!call) {
        reply->fail(call.error().text);
        return;
    }
    // The address comes from the view at the time of the call, not from the message, so a window
    // that has moved to another site loses access.
    const char* uri = webkit_web_view_get_uri(entry->view);
    const bool local = uri != nullptr && is_app_uri(uri);
    // Only pages of the application reach the core or the shell at all.
    if (!local || !options_.context->permissions.allows(call->cmd, entry->label, entry->label, local)) {
        reply->fail(agent::PermissionSet::refusal_text(call->cmd));
        return;
    }
    // The prefix alone decides the route. Core calls get the name and arguments by move because
    // they may have to outlive this function in the queue.
    if (starts_with(call->cmd, "plugin:"))
        plugin_call(entry, call->cmd, call->args, std::move(reply));
    else
        core_call(entry, std::move(call->cmd), std::move(call->args), std::move(reply));
}

void GtkShell::core_call(WindowEntry* entry, std::string cmd, json args, ReplyPtr reply) {
    if (!setup_done_) {
        // The queued call remembers the window's label instead of the entry pointer, because the
        // window may be gone when the queue runs. The entry is looked up again then, and a
        // vanished window gives an error reply. The lambda is mutable so that it can move its
        // captures onward.
        before_setup_.push_back([this, label = entry->label, cmd = std::move(cmd), args = std::move(args),
                                 reply = std::move(reply)]() mutable {
            if (WindowEntry* e = find_window(label))
                core_call(e, std::move(cmd), std::move(args), std::move(reply));
            else
                reply->fail(fmt::format("window `{}` not found", label));
        });
        return;
    }
    if (!options_.on_command) {
        reply->fail(fmt::format("command {} not found", cmd));
        return;
    }
    // The holder gets its own copy of the reply, so the original is still there for the failure
    // answer below. Copies of the responder share one holder, and release_on_main runs when the
    // last of them is gone.
    auto holder = std::shared_ptr<ReplyHolder>(new ReplyHolder{reply}, release_on_main);
    // Copies the reply out of the holder and answers inside post, not on the calling thread. An
    // error value that is a string is sent bare, while any other value is sent as its JSON text,
    // so {"code":1} arrives as that text.
    Responder responder([this, holder](bool ok, json value) {
        ReplyPtr r = holder->reply;
        post([r, ok, value = std::move(value)] {
            if (ok)
                r->ok(value);
            else
                r->fail(value.is_string() ? value.get<std::string>() : value.dump());
        });
    });
    // The command name is moved away in the next statement, so the message needs its own copy.
    const std::string name = cmd;
    // A false result means the handler does not know the command, and the answer is given here.
    // After true, the answer is left to the responder.
    if (!options_.on_command(Command{std::move(cmd), std::move(args), entry->label, std::move(responder)}))
        reply->fail(fmt::format("command {} not found", name));
}

// Each branch answers the reply once or moves it into the call that will. A new command needs its
// own branch before the last line, which refuses what is left over.
void GtkShell::plugin_call(WindowEntry* entry, const std::string& cmd, const json& args, ReplyPtr reply) {
    if (cmd == "plugin:event|listen") {
        auto event = read_text_arg(args, "event", cmd);
        auto id = read_id_arg(args, "handler", cmd);
        if (!event) return reply->fail(event.error().text);
        if (!id) return reply->fail(id.error().text);
        // Page scripts count their ids from 1, so two windows can use the same id; the table
        // belongs to the entry to keep them apart. Listening again with a used id replaces the
        // event name.
        entry->listeners[*id] = *event;
        return reply->ok(*id);
    }
    if (cmd == "plugin:event|unlisten") {
        auto id = read_id_arg(args, "eventId", cmd);
        if (!id) return reply->fail(id.error().text);
        // Erasing an unknown id changes nothing and still answers ok, so a repeated call does no
        // harm.
        entry->listeners.erase(*id);
        return reply->ok(nullptr);
    }
    if (cmd == "plugin:event|emit_to") {
        auto event = read_text_arg(args, "event", cmd);
        if (!event) return reply->fail(event.error().text);
        // The target may be a plain label or an object with a label member. The page script sends
        // the object form, and its kind is not looked at.
        std::string target;
        if (auto t = args.find("target"); t != args.end() && t->is_string())
            target = t->get<std::string>();
        else if (t != args.end() && t->is_object() && t->contains("label") && t->at("label").is_string())
            target = t->at("label").get<std::string>();
        else
            return reply->fail(fmt::format("invalid args `target` for command `{}`: expected a window label", cmd));
        // A missing payload becomes null. value() throws on anything but an object, so this relies
        // on parse_page_call having made args one.
        const json payload = args.value("payload", json());
        // A label with no window is not an error: the event is dropped and the sender still gets
        // ok.
        if (WindowEntry* to = find_window(target)) deliver(*to, *event, payload);
        return reply->ok(nullptr);
    }
    // Has to come before the general window branch, which would hand it to window_call, where no
    // such operation exists.
    if (cmd == "plugin:window|get_all_windows") {
        json labels = json::array();
        for (const auto& [label, e] : windows_) labels.push_back(label);
        return reply->ok(labels);
    }
    // 14 is the length of "plugin:window|", so "plugin:window|show" is passed on as "show".
    if (starts_with(cmd, "plugin:window|")) return window_call(entry, cmd.substr(14), args, std::move(reply));
    if (cmd == "plugin:webview|create_webview_window") return create_window_call(args, std::move(reply));
    if (cmd == "plugin:shell|open") return open_url_call(args, std::move(reply));
    if (cmd == "plugin:clipboard-manager|read_text") {
        GtkClipboard* clip = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // The text arrives later through the callback, after this function has returned. The reply
        // therefore moves to the heap, and the unique_ptr in the callback frees it once it has
        // answered.
        gtk_clipboard_request_text(
            clip,
            [](GtkClipboard*, const gchar* text, gpointer data) {
                std::unique_ptr<ReplyPtr> r(static_cast<ReplyPtr*>(data));
                // An empty clipboard pastes nothing rather than failing.
                (*r)->ok(std::string(text != nullptr ? text : ""));
            },
            new ReplyPtr(std::move(reply)));
        return;
    }
    if (cmd == "plugin:clipboard-manager|write_text") {
        auto text = read_text_arg(args, "text", cmd);
        if (!text) return reply->fail(text.error().text);
        // The length is given in bytes, not characters. GTK makes its own copy, so the local
        // string may go away.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text->c_str(),
                               static_cast<gint>(text->size()));
        return reply->ok(nullptr);
    }
    reply->fail(fmt::format("command {} is not available", cmd));
}

// Acts on the window named in the arguments, not on the caller's, so the entry parameter is
// unused. The page script fills in its own label when no target is given.
void GtkShell::window_call(WindowEntry*, const std::string& op, const json& args, ReplyPtr reply) {
    const std::string cmd = "plugin:window|" + op;
    auto label = read_text_arg(args, "label", cmd);
    if (!label) return reply->fail(label.error().text);
    WindowEntry* target = find_window(*label);
    if (target == nullptr) return reply->fail(fmt::format("window `{}` not found", *label));
    GtkWindow* win = target->window;
    if (op == "show") {
        gtk_widget_show(GTK_WIDGET(win));
    } else if (op == "hide") {
        gtk_widget_hide(GTK_WIDGET(win));
    } else if (op == "close") {
        // As if the user closed it: the window-event handler may keep it.
        gtk_window_close(win);
    } else if (op == "unminimize") {
        gtk_window_deiconify(win);
    } else if (op == "set_focus") {
        // Also shows the window if it is hidden. A page call carries no input event to take a
        // timestamp from, hence GDK_CURRENT_TIME.
        gtk_window_present_with_time(win, GDK_CURRENT_TIME);
    } else if (op == "is_visible") {
        // Returns early because this operation has a value to report; the others that succeed
        // share the null reply at the end.
        return reply->ok(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win))));
    } else if (op == "request_user_attention") {
        const auto v = args.find("value");
        // Any value other than null turns the hint on, whatever type it names; a missing or null
        // value turns it off.
        gtk_window_set_urgency_hint(win, v != args.end() && !v->is_null());
    } else if (op == "set_size") {
        auto size = read_logical_size(args);
        if (!size) return reply->fail(size.error().text);
        // Rounds to the nearest whole unit, so 640.5 becomes 641, where a plain cast would cut it
        // to 640.
        resize_logical(*target, static_cast<int>(std::lround(size->width)),
                       static_cast<int>(std::lround(size->height)));
    } else {
        return reply->fail(fmt::format("command {} is not available", cmd));
    }
    // For close this says only that closing was requested, not that the window is gone.
    reply->ok(nullptr);
}

// The options and the page address are both checked before create_window runs, so a refused call
// leaves no half-made window behind.
void GtkShell::create_window_call(const json& args, ReplyPtr reply) {
    auto options = read_create_options(args);
    if (!options) return reply->fail(options.error().text);
    // Turns the page name into a full application address and refuses one with its own scheme or
    // host, so a page cannot open a window on another site this way.
    auto uri = app_page_uri(options->url);
    if (!uri) return reply->fail(uri.error().text);
    WindowSpec spec;
    spec.label = options->label;
    spec.uri = *uri;
    spec.title = options->title;
    spec.width = options->width;
    spec.height = options->height;
    spec.center = options->center;
    spec.resizable = options->resizable;
    spec.decorations = options->decorations;
    spec.always_on_top = options->always_on_top;
    spec.skip_taskbar = options->skip_taskbar;
    spec.focus = options->focus;
    spec.visible_on_all_workspaces = options->visible_on_all_workspaces;
    auto created = create_window(spec);
    if (!created) return reply->fail(created.error().text);
    reply->ok(nullptr);
}

void GtkShell::open_url_call(const json& args, ReplyPtr reply) {
    constexpr std::string_view kCommand = "plugin:shell|open";
    auto path = read_text_arg(args, "path", kCommand);
    if (!path) return reply->fail(path.error().text);
    // The default handler opens it; a page never picks the program.
    if (auto with = args.find("with"); with != args.end() && !with->is_null())
        return reply->fail("opening with a chosen application is not allowed");
    // Runs before the launch because the system handler would accept other schemes too. With no
    // pattern set, every address is refused.
    if (!may_open_url(open_pattern_, *path))
        return reply->fail("this address may not be opened: only web, mail and telephone addresses are");
    // The launch finishes after this function has returned, so the reply travels on the heap and
    // the callback owns it. The page's promise stays open until the system reports the result.
    g_app_info_launch_default_for_uri_async(
        path->c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
            std::unique_ptr<ReplyPtr> r(static_cast<ReplyPtr*>(data));
            // GLib expects an error pointer to be null before the call that may fill it.
            GError* err = nullptr;
            if (g_app_info_launch_default_for_uri_finish(res, &err)) {
                (*r)->ok(nullptr);
            } else {
                (*r)->fail(err != nullptr ? err->message : "no application opens this address");
                // Freed only after fail has been given the message, which belongs to the error.
                g_clear_error(&err);
            }
        },
        new ReplyPtr(std::move(reply)));
}

}  // namespace kestro_vadu::shell

/*
 * Turns a page call, which arrives as a name, JSON arguments and a responder, into one C++ call
 * and one JSON answer or error text. dispatch_command finds the name in a table built once;
 * run_command then reads the arguments by that command's specs, runs its body and answers, either
 * on the calling thread or in a runtime task. Bodies receive only arguments that were already read
 * and typed, so they must ask for them by the keys and kinds their table entry declares.
 * session_hooks gives the session code its way back to the accounts and the bridge.
 */
#include "app/dispatcher.h"

#include <stdexcept>

#include <fmt/format.h>

#include "agent/flags.h"
#include "agent/records.h"
#include "app/tray.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "bridge/bridge_server.h"
#include "bridge/deep_links.h"
#include "bridge/pending_requests.h"
#include "editor/conflict_resolution.h"
#include "editor/recovery_commands.h"
#include "editor/resume_session.h"
#include "editor/retry_upload.h"
#include "editor/sign_out.h"
#include "editor/start_session.h"
#include "i18n/i18n.h"
#include "pairing/account_commands.h"
#include "pairing/client_registry.h"
#include "support_report/crash_upload.h"
#include "support_report/triggers.h"

namespace kestro_vadu::app {

namespace {

using Json = nlohmann::ordered_json;

base::Error arg_error(std::string_view key, std::string_view command, std::string_view reason) {
    return base::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// Each entry is a name, the main-thread flag, the argument specs and the body; an entry added here
// is all dispatch_command needs to find a command. The kind in a spec fixes which accessor the
// body may use: text() for K::Text, count() for K::Count, and so on. Names and keys are kept as
// string_view, so they must outlive the table, as literals do.
std::vector<CommandSpec> make_table() {
    using K = ArgKind;
    std::vector<CommandSpec> t;
    t.push_back({"log_ui",
                 true,
                 {{"level", K::Text}, {"message", K::Text}},
                 [](agent::Application&, const CommandArgs& a) -> base::Result<Json> {
                     log_ui(a.text("level"), a.text("message"));
                     // A null answer still resolves the call: the page sees success without a
                     // value.
                     return Json(nullptr);
                 }});
    t.push_back({"get_language", true, {}, [](agent::Application&, const CommandArgs&) -> base::Result<Json> {
                     return Json(get_language());
                 }});
    t.push_back({"set_tray_status",
                 true,
                 {{"status", K::Text}, {"count", K::Count}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     set_tray_status(app, a.text("status"), a.count("count"));
                     return Json(nullptr);
                 }});
    t.push_back({"set_pairing_mode",
                 true,
                 {{"active", K::Flag}},
                 [](agent::Application&, const CommandArgs& a) -> base::Result<Json> {
                     set_pairing_mode(a.flag("active"));
                     return Json(nullptr);
                 }});
    t.push_back({"frontend_not_ready", true, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
                     // Lowers the flag that flush_pending_vadu_requests raises.
                     frontend_not_ready(app.state());
                     return Json(nullptr);
                 }});

    // Edit-request intake.
    t.push_back({"flush_pending_vadu_requests",
                 false,
                 {},
                 [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
                     // The flag goes up before the replay, so code that reads it while the replay
                     // runs already finds the front end ready.
                     app.state().frontend_ready->store(true);
                     return Json(bridge::replay_pending_vadu_requests(app));
                 }});
    t.push_back({"get_bridge_status", false, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
                     return bridge::get_bridge_status(app.state());
                 }});
    // Accounts.
    t.push_back({"is_paired", false, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
                     auto r = pairing::is_paired(app);
                     // Only a failed check rejects the call; "not paired" is a success that
                     // answers false.
                     if (!r) return r.error();
                     return Json(*r);
                 }});
    t.push_back(
        {"get_paired_accounts", false, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
             auto r = pairing::get_paired_accounts(app);
             if (!r) return r.error();
             // Built as an array from the start, so that no accounts answers [] and not null,
             // which a default Json would be.
             Json out = Json::array();
             for (const auto& a : *r) out.push_back(agent::to_ordered_json(a));
             return out;
         }});
    t.push_back({"pair_with_code",
                 false,
                 {{"code", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     auto r = pairing::pair_with_code(app, a.text("code"));
                     if (!r) return r.error();
                     return agent::to_ordered_json(*r);
                 }});
    // Editing sessions.
    t.push_back({"sign_out",
                 false,
                 {{"platform", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     if (auto r = editor::sign_out(app, a.text("platform"), base::system_clock(), session_hooks()); !r)
                         return r.error();
                     return Json(nullptr);
                 }});
    t.push_back({"sign_out_all", false, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
                     if (auto r = editor::sign_out_all(app, base::system_clock(), session_hooks()); !r)
                         return r.error();
                     return Json(nullptr);
                 }});
    t.push_back({"start_vadu_session",
                 false,
                 {{"fileId", K::Text}, {"folderId", K::Text}, {"platformUrl", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     auto r = editor::start_vadu_session(app, a.text("fileId"), a.text("folderId"),
                                                         a.text("platformUrl"), session_hooks());
                     if (!r) return r.error();
                     return agent::to_ordered_json(*r);
                 }});
    t.push_back({"stop_vadu_session",
                 false,
                 {{"fileId", K::Text}, {"platformUrl", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     // This body has no error path: once the stop returns, the page is answered
                     // with null.
                     editor::stop_vadu_session(app, a.text("fileId"), a.text("platformUrl"), session_hooks());
                     return Json(nullptr);
                 }});
    t.push_back({"focus_vadu_session",
                 false,
                 {{"fileId", K::Text}, {"platformUrl", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     if (auto r = editor::focus_vadu_session(app, a.text("fileId"), a.text("platformUrl")); !r)
                         return r.error();
                     return Json(nullptr);
                 }});
    t.push_back(
        {"get_active_sessions", false, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
             Json out = Json::array();
             for (auto& key : editor::get_active_sessions(app)) out.push_back(std::move(key));
             return out;
         }});
    t.push_back(
        {"get_resumed_sessions", false, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
             Json out = Json::array();
             for (const auto& s : editor::resumed_sessions(app)) {
                 Json card = agent::to_ordered_json(s.info);
                 // The session's own record gets one more key, which is present in every card: the
                 // conflict when there is one, otherwise null. Both branches are wrapped in Json
                 // because the conditional needs a single type.
                 card["conflict"] = s.conflict ? Json(*s.conflict) : Json(nullptr);
                 out.push_back(std::move(card));
             }
             return out;
         }});
    t.push_back(
        {"get_recovery_report", false, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
             Json out = Json::array();
             for (const auto& e : editor::get_recovery_report(app)) out.push_back(agent::to_ordered_json(e));
             return out;
         }});
    t.push_back({"retry_recovery",
                 false,
                 {{"fileId", K::OptionalText}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     // Without a fileId, or with a null one, an empty optional is passed on and
                     // retry_recovery decides what that covers.
                     editor::retry_recovery(app, a.optional_text("fileId"));
                     return Json(nullptr);
                 }});
    t.push_back({"resolve_recovery_conflict",
                 false,
                 {{"fileId", K::Text}, {"action", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     // The action is handed on as free text; the spec has only established that it
                     // is a string.
                     if (auto r = editor::resolve_recovery_conflict(app, a.text("fileId"), a.text("action")); !r)
                         return r.error();
                     return Json(nullptr);
                 }});
    t.push_back({"resolve_conflict_overwrite",
                 false,
                 {{"fileId", K::Text}, {"platformUrl", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     if (auto r = editor::resolve_conflict_overwrite(app, a.text("fileId"), a.text("platformUrl")); !r)
                         return r.error();
                     return Json(nullptr);
                 }});
    t.push_back({"resolve_conflict_keep_both",
                 false,
                 {{"fileId", K::Text}, {"platformUrl", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     // Unlike the overwrite and keep-remote resolutions, this one takes the
                     // session hooks and answers with a record instead of null.
                     auto r = editor::resolve_conflict_keep_both(app, a.text("fileId"), a.text("platformUrl"),
                                                                 session_hooks());
                     if (!r) return r.error();
                     return agent::to_ordered_json(*r);
                 }});
    t.push_back({"resolve_conflict_keep_remote",
                 false,
                 {{"fileId", K::Text}, {"platformUrl", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     if (auto r = editor::resolve_conflict_keep_remote(app, a.text("fileId"), a.text("platformUrl"));
                         !r)
                         return r.error();
                     return Json(nullptr);
                 }});
    // Change detection and retry.
    t.push_back({"retry_upload",
                 false,
                 {{"fileId", K::Text}, {"platformUrl", K::Text}},
                 [](agent::Application& app, const CommandArgs& a) -> base::Result<Json> {
                     if (auto r = editor::retry_upload(app, a.text("fileId"), a.text("platformUrl")); !r)
                         return r.error();
                     return Json(nullptr);
                 }});
    // Support reports.
    t.push_back(
        {"send_support_report", false, {}, [](agent::Application& app, const CommandArgs&) -> base::Result<Json> {
             auto r = support_report::send_support_report(app);
             if (!r) return r.error();
             return Json(*r);
         }});
    return t;
}

// Each path that returns answers the responder once, by reject or by resolve, and the body does
// not run when an argument fails. Bodies report failure through their Result; only the trial dump
// below is guarded against exceptions. Everything is taken by reference, so a task calling this
// must own the arguments and the responder itself.
void run_command(agent::Application& app, const CommandSpec& spec, const nlohmann::json& raw_args,
                 const shell::Responder& responder) {
    auto args = read_command_args(spec.name, spec.args, raw_args);
    if (!args) {
        responder.reject(args.error().text);
        return;
    }
    auto answer = spec.body(app, *args);
    if (!answer) {
        responder.reject(answer.error().text);
        return;
    }
    // A text that is not valid UTF-8 (a name from a server, say) cannot be
    // written as JSON: answer the writer's error rather than nothing.
    try {
        (void)answer->dump();
    } catch (const nlohmann::json::exception& e) {
        // ordered_json and json share one exception type, so this handler also catches what the
        // answer's dump throws, for example on a lone byte 0xFF inside a string. The body's work
        // is already done by then; only its answer is replaced.
        responder.reject(e.what());
        return;
    }
    // The text of the trial dump is thrown away; the responder gets the JSON value itself.
    responder.resolve(std::move(*answer));
}

}  // namespace

// The sessions read the signed-in account through the accounts' task,
// which nobody waits for; once the account is known, crash dumps of earlier
// runs may go out under it.
editor::SessionHooks session_hooks() {
    editor::SessionHooks hooks;
    hooks.refresh_identity = [](agent::Application& app, const api::ApiClient& client, const std::string& url) {
        // The client and the URL are copied into the task because the hook's references may end
        // before the task runs. The application is captured by reference and must outlive the
        // tasks of its runtime.
        app.runtime().spawn("identity", [&app, client, url](std::stop_token) {
            pairing::refresh_identity_task(app, url, client, app.state().identity,
                                           support_report::auto_send_crash_dumps);
        });
    };
    // As an edit request from the platform: the panel's card starts the
    // session, or the request waits until the front end is ready and the
    // platform paired.
    hooks.open_again = [](agent::Application& app, const std::string& file_id, const std::string& folder_id,
                          const std::string& platform_url) {
        bridge::dispatch_vadu_request(app, bridge::DeepLinkRequest{file_id, folder_id, platform_url, std::nullopt});
    };
    return hooks;
}

// read_command_args stores a value for each declared key, even for an absent optional one, so a
// miss here means that a body and its table entry disagree, not that the page sent bad input. The
// map's transparent comparison looks the string_view up without building a string.
const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw std::logic_error(fmt::format("command argument {} was not declared", key));
    return it->second;
}
// The stored alternative must match exactly, as in the accessors below: text() on a key declared
// OptionalText, such as fileId of retry_recovery, throws std::bad_variant_access even when a text
// was sent.
const std::string& CommandArgs::text(std::string_view key) const {
    return std::get<std::string>(at(key));
}
const std::optional<std::string>& CommandArgs::optional_text(std::string_view key) const {
    return std::get<std::optional<std::string>>(at(key));
}
bool CommandArgs::flag(std::string_view key) const {
    return std::get<bool>(at(key));
}
std::uint32_t CommandArgs::count(std::string_view key) const {
    return std::get<std::uint32_t>(at(key));
}

// Works from the specs and not from the page's object, so keys that no spec names are ignored.
// Reading stops at the first failure and the values read so far are dropped with it.
base::Result<CommandArgs> read_command_args(std::string_view command, std::span<const ArgSpec> specs,
                                            const nlohmann::json& args) {
    CommandArgs out;
    // A command without arguments never looks at the JSON, so null or any other value is accepted
    // for it.
    if (specs.empty()) return out;
    // Arguments that are not an object count as an empty one: required keys are then reported as
    // missing, while optional ones read as none.
    const base::json::Value obj = base::json::from_nlohmann(args.is_object() ? args : nlohmann::json::object());
    for (const auto& spec : specs) {
        const base::json::Value* v = obj.find(spec.key);
        if (spec.kind == ArgKind::OptionalText) {
            if (!v || v->is_null()) {
                // The empty value is stored rather than left out, because at() throws for a key it
                // does not hold.
                out.set(spec.key, std::optional<std::string>{});
                continue;
            }
        } else if (!v) {
            // The reason names the command a second time: pair_with_code without its key gives
            // "invalid args `code` for command `pair_with_code`: command pair_with_code missing
            // required key code". A required key holding null is present, so it passes this check
            // and goes to the reader of its kind.
            return arg_error(spec.key, command, fmt::format("command {} missing required key {}", command, spec.key));
        }
        switch (spec.kind) {
            case ArgKind::Text:
            case ArgKind::OptionalText: {
                auto s = base::json::read_string(*v);
                if (!s) return arg_error(spec.key, command, s.error().text);
                // The two kinds need different alternatives of the variant. A bare string would
                // select std::string, and optional_text() would then throw, so the optional is
                // built explicitly.
                if (spec.kind == ArgKind::Text)
                    out.set(spec.key, std::move(*s));
                else
                    out.set(spec.key, std::optional<std::string>(std::move(*s)));
                break;
            }
            case ArgKind::Flag: {
                auto b = base::json::read_bool(*v);
                if (!b) return arg_error(spec.key, command, b.error().text);
                out.set(spec.key, *b);
                break;
            }
            case ArgKind::Count: {
                auto n = base::json::read_u32(*v);
                if (!n) return arg_error(spec.key, command, n.error().text);
                out.set(spec.key, *n);
                break;
            }
        }
    }
    return out;
}

// Built on the first call, with the language's guarantee that concurrent first calls build it
// once. It is never changed afterwards, which lets tasks keep plain pointers to its entries.
const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = make_table();
    return table;
}

// When it returns false, nothing has run and the responder is untouched, so answering an unknown
// name is left to the caller.
bool dispatch_command(agent::Application& app, shell::Command call) {
    const auto& table = command_table();
    const CommandSpec* spec = nullptr;
    for (const auto& s : table)
        if (s.name == call.name) {
            spec = &s;
            break;
        }
    if (!spec) return false;
    // There is no switch of threads here: the flag means "on the thread that called", so the shell
    // must call this on the main thread. These bodies hold that thread until they have answered.
    if (spec->on_main_thread) {
        run_command(app, *spec, call.args, call.responder);
        return true;
    }
    // The task owns the arguments, moved out of the call, and a copy of the responder, since the
    // call itself ends with this function. The spec pointer stays good because the table is
    // static. The stop token is not passed on, so a body already running is not told about a stop.
    app.runtime().spawn(std::string(spec->name), [&app, spec, args = std::move(call.args), responder = call.responder](
                                                     std::stop_token) { run_command(app, *spec, args, responder); });
    return true;
}

// Levels are matched exactly, in lower case; any other text, "WARN" or "trace" for example, is
// logged as Info and not refused.
void log_ui(std::string_view level, std::string_view message) {
    base::log::Level l = base::log::Level::Info;
    if (level == "warn")
        l = base::log::Level::Warn;
    else if (level == "error")
        l = base::log::Level::Error;
    else if (level == "debug")
        l = base::log::Level::Debug;
    // Checked before formatting, so a disabled level costs no string work.
    if (!base::log::enabled(l)) return;
    // The page's text is an argument and not the format string, so braces in it mean nothing to
    // fmt::format.
    base::log::write(l, base::log::kCoreTarget, fmt::format("[UI] {}", message));
}

std::string get_language() {
    return std::string(i18n::language_code(i18n::current_language()));
}

// The flag is shared with the panel: while it is up, unpin_panel_task leaves the panel on top.
void set_pairing_mode(bool active) {
    agent::pairing_mode().store(active);
}

// The previous value is not needed, so the exchange serves as a plain store. The flag stays down
// until the next flush_pending_vadu_requests.
void frontend_not_ready(agent::AppState& state) {
    state.frontend_ready->exchange(false);
}

}  // namespace kestro_vadu::app

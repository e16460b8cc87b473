/*
 * Sends page commands through `dispatch_command` on a fake shell and compares each answer with an
 * exact text or JSON value, then looks at what the command left behind in the tray, the log, the
 * accounts and the agent's state. Most tests go through `call`, which wires the dispatcher into
 * the fake and returns whether the name was handled, whether it succeeded and the value. The
 * pairing flag and the language are reached through global functions rather than the app, so tests
 * that touch them set a known start value and put them back or leave a plain one. Each test builds
 * its temporary home before the app, so the home also outlives it.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/flags.h"
#include "api/client.h"
#include "i18n/i18n.h"
#include "secure_storage/credentials.h"
#include "secure_storage/platform_key.h"
#include "shell_test_app.h"
#include "support/fake_credential_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::app {
namespace {
using nlohmann::json;
using testing::LogCapture;
using testing::ShellTestApp;

// Hands a page call to the dispatcher the way the shell does: on the main
// thread, with a responder.
testing::FakeShell::CommandAnswer call(ShellTestApp& app, const std::string& name, json args) {
    // The lambda is called on the spot to build the options, and this happens anew for each call.
    // The handler keeps a reference to `app`, so it must not be run after the app is gone.
    app.fake.set_options([&] {
        shell::ShellOptions o;
        o.on_command = [&app](shell::Command c) { return dispatch_command(app, std::move(c)); };
        return o;
    }());
    return app.fake.invoke(name, std::move(args));
}

// One row of the argument table. A braced list of key and value pairs becomes a JSON object, but
// empty braces would become null, which is why rows without arguments spell out `json::object()`.
struct ArgCase {
    const char* command;
    json args;
    const char* expected_error;  // nullptr: the arguments are accepted
};

// Runs each row through the full dispatcher, so the wording around the reason is checked too: the
// bad key, the command, then the cause. A missing key and a null one are different errors for a
// required text, while the optional `fileId` of `retry_recovery` accepts both.
TEST(DispatcherArguments, are_read_by_kind_and_the_first_bad_key_decides) {
    testing::TempHome home;
    ShellTestApp app;
    // The count rows sit on both sides of the u32 range: 0 and 4294967295 (2^32 - 1) pass, -1 and
    // 4294967296 do not. A fraction or a quoted number is refused for its type, not its value, so
    // "3" is not converted.
    const std::vector<ArgCase> cases = {
        {"set_tray_status",
         {{"status", "ok"}, {"count", -1}},
         "invalid args `count` for command `set_tray_status`: invalid value: integer `-1`, expected u32"},
        {"set_tray_status",
         {{"status", "ok"}, {"count", 1.5}},
         "invalid args `count` for command `set_tray_status`: invalid type: floating point `1.5`, expected u32"},
        {"set_tray_status",
         {{"status", "ok"}, {"count", "3"}},
         "invalid args `count` for command `set_tray_status`: invalid type: string \"3\", expected u32"},
        {"set_tray_status",
         {{"status", "ok"}, {"count", 4294967296LL}},
         "invalid args `count` for command `set_tray_status`: invalid value: integer `4294967296`, expected u32"},
        {"set_tray_status", {{"status", "ok"}, {"count", 4294967295LL}}, nullptr},
        {"set_tray_status", {{"status", "ok"}, {"count", 0}}, nullptr},
        // keys are read in the table's order: status before count
        {"set_tray_status",
         {{"count", -1}},
         "invalid args `status` for command `set_tray_status`: command set_tray_status missing required key status"},
        {"set_tray_status",
         {{"status", nullptr}, {"count", 1}},
         "invalid args `status` for command `set_tray_status`: invalid type: null, expected a string"},
        {"log_ui",
         {{"message", "m"}},
         "invalid args `level` for command `log_ui`: command log_ui missing required key level"},
        {"log_ui",
         {{"level", "info"}},
         "invalid args `message` for command `log_ui`: command log_ui missing required key message"},
        {"set_pairing_mode",
         {{"active", 1}},
         "invalid args `active` for command `set_pairing_mode`: invalid type: integer `1`, expected a boolean"},
        {"set_pairing_mode", json::object(),
         "invalid args `active` for command `set_pairing_mode`: command set_pairing_mode missing required key active"},
        {"start_vadu_session",
         {{"fileId", "1"}, {"platformUrl", "https://p"}},
         "invalid args `folderId` for command `start_vadu_session`: command start_vadu_session missing required key "
         "folderId"},
        {"start_vadu_session",
         {{"fileId", 7}, {"folderId", "0"}, {"platformUrl", "https://p"}},
         "invalid args `fileId` for command `start_vadu_session`: invalid type: integer `7`, expected a string"},
        {"retry_recovery", json::object(), nullptr},
        {"retry_recovery", {{"fileId", nullptr}}, nullptr},
        {"retry_recovery", {{"fileId", "12"}}, nullptr},
        {"retry_recovery",
         {{"fileId", 12}},
         "invalid args `fileId` for command `retry_recovery`: invalid type: integer `12`, expected a string"},
        {"pair_with_code", json::object(),
         "invalid args `code` for command `pair_with_code`: command pair_with_code missing required key code"},
        {"resolve_recovery_conflict",
         {{"fileId", "1"}},
         "invalid args `action` for command `resolve_recovery_conflict`: command resolve_recovery_conflict missing "
         "required key action"},
        {"sign_out",
         {{"platform", true}},
         "invalid args `platform` for command `sign_out`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto a = call(app, c.command, c.args);
        ASSERT_TRUE(a.handled);
        // `ok` is empty when no answer came, and reading it then would be undefined, so this has
        // to stop the test before the checks below.
        ASSERT_TRUE(a.ok.has_value()) << "no answer";
        if (c.expected_error) {
            EXPECT_FALSE(*a.ok);
            // A refusal carries its text as a bare JSON string, not as an object with an error
            // field.
            EXPECT_EQ(a.value, json(c.expected_error));
        } else if (!*a.ok) {
            // Accepted arguments reach the body; a body whose subsystem is
            // missing answers that, never an argument error.
            EXPECT_EQ(a.value.get<std::string>().rfind("invalid args", 0), std::string::npos) << a.value;
        }
    }
}

// The status here is valid and is read before the count, so a body that acted on arguments as they
// were read would already have changed the icon. Both the tooltip and the icon calls must show
// that reading finishes before anything is touched.
TEST(DispatcherArguments, a_rejected_count_leaves_the_tray_unchanged) {
    testing::TempHome home;
    ShellTestApp app;
    app.fake.set_tray_tooltip("main", "before");
    call(app, "set_tray_status", {{"status", "error"}, {"count", -1}});
    EXPECT_EQ(app.fake.tray_tooltip(), "before");
    EXPECT_TRUE(app.fake.calls_named("set_tray_icon").empty());
}

TEST(DispatcherNames, only_the_25_exact_names_are_handled) {
    testing::TempHome home;
    ShellTestApp app;
    EXPECT_EQ(command_table().size(), 25u);
    std::set<std::string_view> names;
    for (const auto& c : command_table()) names.insert(c.name);
    // The table size alone would not notice a name listed twice; a duplicate would leave 24
    // entries in the set.
    EXPECT_EQ(names.size(), 25u);
    // Near misses: other letter case, a trailing space, a mere prefix of a real name, and the
    // empty name. A lookup that trimmed, folded case or matched prefixes would fail here.
    for (const char* name : {"Log_ui", "LOG_UI", "log_ui ", "log", "get_languages", "plugin:window|show", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(app, name, json::object()).handled);
    }
}

TEST(DispatcherThreads, the_five_small_commands_answer_on_the_main_thread_and_the_others_in_tasks) {
    testing::TempHome home;
    ShellTestApp app;
    std::set<std::string_view> on_main;
    // The set is built from the table's own flag; the calls below then check, for one command of
    // each sort, that the flag matches the thread really used.
    for (const auto& c : command_table())
        if (c.on_main_thread) on_main.insert(c.name);
    EXPECT_EQ(on_main, (std::set<std::string_view>{"log_ui", "get_language", "set_tray_status", "set_pairing_mode",
                                                   "frontend_not_ready"}));

    // set_tray_status touches the tray: the fake records where.
    app.fake.clear_calls();
    auto a = call(app, "set_tray_status", {{"status", "offline"}, {"count", 0}});
    ASSERT_TRUE(a.ok.value_or(false));
    // The recorded calls were cleared just before the command, so exactly one entry means the
    // command sets the icon once.
    auto icon_calls = app.fake.calls_named("set_tray_icon");
    ASSERT_EQ(icon_calls.size(), 1u);
    EXPECT_EQ(icon_calls[0].thread, app.fake.main_thread_id());

    // A task command answers later, from another thread.
    std::thread::id answered_on;
    // The callback runs on the answering thread and notes its id. The dispatcher gets a copy of
    // this responder while the loop below polls the local one, so copies have to share their
    // answered state.
    auto responder = shell::Responder([&](bool, nlohmann::ordered_json) { answered_on = std::this_thread::get_id(); });
    // Dispatches by hand instead of through `call`, because the test needs its own responder to
    // learn which thread answers.
    app.fake.on_main([&] {
        EXPECT_TRUE(dispatch_command(app, {"get_active_sessions", json::object(), "main", responder}));
    });
    // Waits in steps of 5 ms, about one second in total, and leaves as soon as the answer is in.
    for (int i = 0; i < 200 && !responder.answered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Must come before the comparison: without an answer `answered_on` is still the default id,
    // which differs from the main thread's and would let the check pass for the wrong reason.
    ASSERT_TRUE(responder.answered());
    EXPECT_NE(answered_on, app.fake.main_thread_id());
}

// Each session, conflict, recovery and sign-out command answers from the
// editing sessions: what each says with no session, no report and no account.
TEST(DispatcherWiring, session_conflict_recovery_and_sign_out_commands_reach_the_sessions) {
    testing::TempHome home;
    // Not named again in this test: it takes effect by existing, so it has to be created before
    // the app and stay alive through the calls.
    testing::FakeCredentialStore store;
    ShellTestApp app;
    // Starting from false makes the check after the loop meaningful: the flag can then be true
    // only because a command in the table set it.
    agent::pairing_mode().store(false);
    struct Case {
        const char* command;
        json args;
        bool ok;
        json value;
    };
    const json file = {{"fileId", "1"}, {"platformUrl", "https://p.example"}};
    // Two rows differ only in the action's letter case. With no session for either, `keep_remote`
    // gets as far as the session lookup, while `Keep_Remote` is refused as an unknown choice, so
    // the action is matched exactly and judged before the session. Signing out with no account
    // stored is a success, not an error.
    for (const Case& c : {
             Case{"resolve_conflict_overwrite", file, false, json("Session not found")},
             Case{"resolve_conflict_keep_remote", file, false, json("Session not found")},
             Case{"resolve_conflict_keep_both", file, false, json("Session not found")},
             Case{"retry_upload", file, false, json("Session not found")},
             Case{"get_recovery_report", json::object(), true, json::array()},
             Case{"get_resumed_sessions", json::object(), true, json::array()},
             Case{"retry_recovery", {{"fileId", nullptr}}, true, json(nullptr)},
             Case{"resolve_recovery_conflict",
                  {{"fileId", "1"}, {"action", "keep_remote"}},
                  false,
                  json("Session not found")},
             Case{"resolve_recovery_conflict",
                  {{"fileId", "1"}, {"action", "Keep_Remote"}},
                  false,
                  json("Unknown choice for a recovered file: Keep_Remote")},
             Case{"sign_out", {{"platform", "https://p.example"}}, true, json(nullptr)},
             Case{"sign_out_all", json::object(), true, json(nullptr)},
         }) {
        SCOPED_TRACE(c.command);
        auto a = call(app, c.command, c.args);
        ASSERT_TRUE(a.ok.has_value());
        EXPECT_EQ(*a.ok, c.ok);
        EXPECT_EQ(a.value, c.value);
    }
    // Signing out with no account left turns pairing mode on. The flag is then put back so that
    // later tests do not inherit it.
    EXPECT_TRUE(agent::pairing_mode().load());
    agent::pairing_mode().store(false);
}

// The recovery and sign-out commands act on what the agent holds: the
// report as the front end reads it, a retry of one file only, and the
// accounts of the store.
TEST(DispatcherWiring, recovery_and_sign_out_commands_act_on_the_report_and_the_accounts) {
    testing::TempHome home;
    testing::FakeCredentialStore store;
    ShellTestApp app;
    LogCapture log;
    agent::pairing_mode().store(false);
    app.state().recovery_report->with([&](auto& report) {
        for (const char* id : {"1", "2"}) {
            agent::RecoveryEntry e;
            e.file_id = id;
            e.file_name = std::string("f") + id + ".txt";
            e.status = "failed";
            e.platform_url = "https://p.example";
            e.platform_host = "p.example";
            e.folder_id = "7";
            // Nothing creates this path, so a retry ends at the missing local file instead of
            // going on to an upload.
            e.local_path = home.data_folder() / "gone" / id;
            report.push_back(e);
        }
    });
    const auto report = call(app, "get_recovery_report", json::object());
    ASSERT_TRUE(report.ok.value_or(false));
    EXPECT_EQ(report.value.size(), 2u);
    // Comparing the dumped text fixes the key order as well as the values. Fields left unset must
    // appear as null rather than be dropped, and the local path is not part of what the page gets.
    EXPECT_EQ(report.value[0].dump(),
              R"({"fileId":"1","fileName":"f1.txt","status":"failed","platformUrl":"https://p.example",)"
              R"("platformHost":"p.example","folderId":"7","modifiedBy":null,"modifiedAt":null,"nextVersion":null,)"
              R"("savedAfterFinish":false})");

    // The retry answers with success although the file is gone; the failure shows in the log.
    // Entry 1 is in the same state, so the absence of its line proves that the given id limits the
    // retry.
    EXPECT_TRUE(call(app, "retry_recovery", {{"fileId", "2"}}).ok.value_or(false));
    EXPECT_TRUE(log.contains("[RECOVERY] Local file gone for 2, cannot retry"));
    EXPECT_FALSE(log.contains("[RECOVERY] Local file gone for 1"));

    for (const char* url : {"https://p.example", "https://q.example"})
        ASSERT_TRUE(secure_storage::save_credentials(secure_storage::new_credentials(url, "tok", "r")).ok());
    // Clients are keyed by host while the accounts above are saved under full URLs, so a sign-out
    // has to reduce the platform to its host to find both.
    app.state().clients->with([](auto& clients) {
        clients.emplace("p.example", api::ApiClient("https://p.example"));
        clients.emplace("q.example", api::ApiClient("https://q.example"));
    });
    // The platform is given without a scheme, with a capital letter and a trailing slash. It must
    // still come down to `p.example` and so match the account saved as a URL and the client stored
    // under the host.
    EXPECT_TRUE(call(app, "sign_out", {{"platform", "P.example/"}}).ok.value_or(false));
    auto left = secure_storage::load_all_credentials();
    ASSERT_TRUE(left.ok());
    // Stops the test if the count is wrong, since the next line reads the first element.
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(secure_storage::platform_host_of((*left)[0].platform), "q.example");
    EXPECT_EQ(app.state().clients->with([](auto& clients) { return clients.count("p.example"); }), 0u);
    EXPECT_EQ(app.state().clients->with([](auto& clients) { return clients.count("q.example"); }), 1u);
    EXPECT_FALSE(agent::pairing_mode().load()) << "an account is left";

    // With `q.example` gone as well no account remains, and this time pairing mode must switch on,
    // unlike after the single sign-out above.
    EXPECT_TRUE(call(app, "sign_out_all", json::object()).ok.value_or(false));
    EXPECT_FALSE(secure_storage::has_paired_accounts());
    EXPECT_TRUE(agent::pairing_mode().load());
    agent::pairing_mode().store(false);
}

TEST(DispatcherWiring, account_and_intake_commands_reach_their_subsystems) {
    testing::TempHome home;
    testing::FakeCredentialStore store;
    ShellTestApp app;
    EXPECT_EQ(call(app, "is_paired", json::object()).value, json(false));
    auto accounts = call(app, "get_paired_accounts", json::object());
    EXPECT_TRUE(accounts.ok.value_or(false));
    EXPECT_EQ(accounts.value, nlohmann::ordered_json::array());
    ASSERT_TRUE(
        secure_storage::save_credentials(secure_storage::new_credentials("https://p.example", "tok", "r")).ok());
    EXPECT_EQ(call(app, "is_paired", json::object()).value, json(true));

    // Cleared first because flushing has a second effect besides its count: it marks the front end
    // as ready. With nothing pending the count is 0, yet the flag must still be set.
    app.state().frontend_ready->store(false);
    auto flushed = call(app, "flush_pending_vadu_requests", json::object());
    EXPECT_TRUE(flushed.ok.value_or(false));
    EXPECT_EQ(flushed.value, json(0));
    EXPECT_TRUE(app.state().frontend_ready->load());

    auto status = call(app, "get_bridge_status", json::object());
    EXPECT_TRUE(status.ok.value_or(false));
    EXPECT_EQ(status.value.dump(), R"({"running":false,"port":null,"baseUrl":null})");
    *app.state().bridge_port->lock() = 18524;
    // The test starts no bridge; storing a port is enough to turn `running` true and to fill in
    // the base URL, so the status is derived from the stored port alone.
    EXPECT_EQ(call(app, "get_bridge_status", json::object()).value.dump(),
              R"({"running":true,"port":18524,"baseUrl":"http://127.0.0.1:18524"})");
}

// Exact `warn` and `error` pick their level and `debug` writes nothing. The other texts tried,
// among them `Warn`, `WARN` and the empty string, fall back to INFO rather than being refused.
TEST(LogUi, level_is_chosen_by_exact_text) {
    testing::TempHome home;
    ShellTestApp app;
    struct Case {
        const char* level;
        const char* expected_level;  // nullptr: no line
    };
    const Case cases[] = {{"warn", "WARN"}, {"error", "ERROR"}, {"info", "INFO"},  {"Warn", "INFO"},
                          {"WARN", "INFO"}, {"", "INFO"},       {"debug", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // Created anew for each row, so a count of one refers to this row's call.
        LogCapture log;
        const std::string msg = std::string("hello from ") + c.level + "!";
        auto a = call(app, "log_ui", {{"level", c.level}, {"message", msg}});
        ASSERT_TRUE(a.ok.value_or(false));
        EXPECT_EQ(a.value, json(nullptr));
        // A dropped line is still a successful call with a null value; the page is not told that
        // nothing was written.
        if (!c.expected_level) {
            EXPECT_FALSE(log.contains(msg));
            continue;
        }
        ASSERT_EQ(log.count(msg), 1u);
        // The space before the level keeps a longer word ending in the same letters from matching,
        // and the rest pins the log target and the `[UI]` mark.
        EXPECT_TRUE(log.contains(std::string(" ") + c.expected_level + " kestro_vadu_lib] [UI] " + msg));
    }
}

TEST(SmallCommands, pairing_mode_frontend_ready_and_language) {
    testing::TempHome home;
    ShellTestApp app;
    agent::pairing_mode().store(false);
    EXPECT_TRUE(call(app, "set_pairing_mode", {{"active", true}}).ok.value_or(false));
    EXPECT_TRUE(agent::pairing_mode().load());
    EXPECT_TRUE(call(app, "set_pairing_mode", {{"active", false}}).ok.value_or(false));
    EXPECT_FALSE(agent::pairing_mode().load());
    // Nothing else happens: no window request, no event.
    EXPECT_TRUE(app.fake.events().empty());
    EXPECT_TRUE(app.fake.calls_named("show").empty());

    // Set to true first, so that the false below must come from the command.
    app.state().frontend_ready->store(true);
    EXPECT_EQ(call(app, "frontend_not_ready", json::object()).value, json(nullptr));
    EXPECT_FALSE(app.state().frontend_ready->load());

    // Two languages are tried so that a fixed answer cannot pass, and English comes last so that
    // it is what remains set.
    i18n::set_current_language("fr");
    EXPECT_EQ(call(app, "get_language", json::object()).value, json("fr"));
    i18n::set_current_language("en");
    EXPECT_EQ(call(app, "get_language", json::object()).value, json("en"));
}

TEST(SmallCommands, get_language_follows_a_french_locale_without_setting) {
    testing::TempHome home;
    ShellTestApp app;
    const char* saved = std::getenv("LANGUAGE");
    // Copied at once, because the text behind `getenv` may change or go away when the variable is
    // set again. Afterwards `saved` serves only to tell an unset variable from an empty one.
    const std::string old = saved ? saved : "";
    setenv("LANGUAGE", "fr_FR.UTF-8", 1);
    // The language is cached, so without this reset the command could still answer with what an
    // earlier test left there. The expected `fr` is the part of `fr_FR.UTF-8` before the
    // underscore.
    i18n::testing_hooks::reset_language_cache();
    EXPECT_EQ(call(app, "get_language", json::object()).value, json("fr"));
    // A variable that was not set before is removed again, since setting it to an empty text would
    // not be the same state.
    if (saved)
        setenv("LANGUAGE", old.c_str(), 1);
    else
        unsetenv("LANGUAGE");
    // Drops the cached French, so that the next reader works the language out from the restored
    // environment.
    i18n::testing_hooks::reset_language_cache();
}

}  // namespace
}  // namespace kestro_vadu::app

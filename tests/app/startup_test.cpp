/*
 * Runs the whole start-up through app::run with a fake shell in place of the real one, and tests
 * the context thread and the desktop entry on their own. Start supplies two hooks: make_shell
 * gives the fake shell away to the run, and services replaces how accounts are loaded and
 * restored. Checks on the live shell sit in a callback that runs after setup; exit codes, logs and
 * files are checked once run() has returned. The pairing flag outlives a start, so tests that
 * expect it to stay false clear it first.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <thread>

#include "agent/flags.h"
#include "app/context_thread.h"
#include "app/desktop_entry.h"
#include "cache/registry.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::app {
namespace {
namespace fs = std::filesystem;
using secure_storage::Credentials;
using testing::FakeShell;
using testing::LogCapture;
using testing::TempDir;
using testing::TempHome;

// Start-up with a fake shell; `check` runs while the shell is alive, after
// setup.
struct Start {
    // Tests prepare the shell through this pointer before run(). make_shell moves it out and
    // leaves null, so a Start serves one run.
    std::unique_ptr<FakeShell> shell = std::make_unique<FakeShell>();
    StartupOptions options;
    bool shell_built = false;
    // By default the load succeeds with no account, which puts setup into pairing mode. An Error
    // here stands for a store that cannot be read.
    base::Result<std::vector<Credentials>> accounts = std::vector<Credentials>{};
    std::vector<Credentials> restored;
    std::atomic<bool> restore_ran{false};

    explicit Start(std::function<void(FakeShell&)> check = {}) {
        shell->set_after_setup(std::move(check));
        options.make_shell = [this](shell::ShellOptions o) -> base::Result<std::unique_ptr<shell::Shell>> {
            shell_built = true;
            shell->set_options(std::move(o));
            return std::unique_ptr<shell::Shell>(std::move(shell));
        };
        options.services = [this] {
            SetupServices s;
            // Reads accounts when setup calls it, so a test can still assign the member after
            // construction.
            s.load_accounts = [this] { return accounts; };
            s.restore_accounts = [this](agent::Application&, std::vector<Credentials> list) {
                restored = std::move(list);
                restore_ran = true;
            };
            return s;
        };
    }
    int run() {
        char prog[] = "kestro-vadu";
        char* argv[] = {prog, nullptr};
        return app::run(1, argv, options);
    }
};

TEST(Startup, builds_the_shell_from_the_context_and_sets_the_panel_and_tray_up) {
    TempHome home;
    agent::pairing_mode().store(false);
    LogCapture log;
    bool checked = false;
    Start s([&](FakeShell& sh) {
        checked = true;
        const auto& ctx = sh.options().context;
        // In a lambda ASSERT_TRUE returns from the lambda alone; the exit(7) below is then skipped
        // and the check of the exit code fails too.
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->windows.at(0).label, "main");
        auto sizes = sh.calls_named("set_logical_size");
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes[0].args, nlohmann::json::array({360.0, 500.0}));
        EXPECT_EQ(sizes[0].thread, sh.main_thread_id());
        EXPECT_EQ(sh.tray_tooltip(), "Kestro Vadu 1.0.0");
        EXPECT_FALSE(sh.tray_menu().empty());
        EXPECT_EQ(sh.tray_menu_on_left_click(), std::optional<bool>(false));
        EXPECT_TRUE(sh.tray_handlers_registered());
        EXPECT_EQ(sh.registered_schemes(), std::vector<std::string>{"lmedit"});
        // No account stored: pairing mode and the panel.
        EXPECT_TRUE(agent::pairing_mode().load());
        EXPECT_EQ(sh.calls_named("show").size(), 1u);
        // The page's commands reach the dispatcher.
        auto a = sh.invoke("get_language", nlohmann::json::object());
        EXPECT_TRUE(a.handled);
        EXPECT_FALSE(sh.invoke("nope", nlohmann::json::object()).handled);
        // Window events reach the panel handler: in pairing mode a blur keeps it.
        sh.window_event("main", shell::WindowEventKind::Unfocused);
        EXPECT_TRUE(sh.window("main").visible);
        EXPECT_TRUE(sh.window_event("main", shell::WindowEventKind::CloseRequested));
        EXPECT_FALSE(sh.window("main").visible);
        // 7 is neither the 0 of a normal end nor the 101 of a failed start, so a 7 from run() has
        // to come from here.
        sh.exit(7);
    });
    EXPECT_EQ(s.run(), 7);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(log.contains("[STARTUP] Kestro Vadu 1.0.0 (linux) — log "));
    EXPECT_TRUE(log.contains("[PAIRING] No credentials found — waiting for pairing"));
    const auto entry = home.data_home() / "applications" / "fr.lumandra.vadu.desktop";
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(log.contains("create_aumid_shortcut: shortcut written to " + entry.string()));
    const auto logs = home.data_folder() / "logs";
    EXPECT_TRUE(fs::exists(logs));
    agent::pairing_mode().store(false);
}

TEST(Startup, an_unwritable_log_folder_still_starts_and_warns_on_stderr) {
    TempHome home;
    // A regular file where the folder belongs keeps the log from being opened whatever the user's
    // permissions, root included.
    testing::write_file(home.data_folder() / "logs", "not a folder");
    bool started = false;
    Start s([&](FakeShell&) { started = true; });
    ::testing::internal::CaptureStderr();
    const int code = s.run();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(started);
    EXPECT_NE(err.find("Warning: could not open log file " + (home.data_folder() / "logs").string()), std::string::npos)
        << err;
    EXPECT_NE(err.find("[STARTUP] Kestro Vadu 1.0.0 (linux)"), std::string::npos);
    agent::pairing_mode().store(false);
}

// Its owner could read the user's files there and replace what the agent
// trusts: the start stops before anything goes into it, and says why.
TEST(Startup, a_data_folder_of_another_user_ends_the_start_with_101_and_nothing_written_there) {
    TempHome home;
    // Changing a folder's owner usually takes root, so without that right the test is skipped, not
    // failed.
    if (!testing::hand_to_another_user(home.data_folder())) GTEST_SKIP() << "cannot give a folder away here";
    Start s;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.run(), 101);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.shell_built);
    EXPECT_NE(err.find("[STARTUP] Cannot use the data folder: " + home.data_folder().string() +
                       " is not a folder of this user — not starting"),
              std::string::npos)
        << err;
    // Not even a log folder may appear, which is why the reason is read from stderr.
    EXPECT_TRUE(fs::is_empty(home.data_folder()));
}

TEST(Startup, a_failed_configuration_build_ends_with_101_before_any_shell) {
    TempHome home;
    Start s;
    // The exception must not leave run(): its text goes into the message and the result is 101.
    // shell_built stays false because the context is built before the shell is asked for.
    s.options.build_context = [](std::shared_ptr<const agent::AssetSet>,
                                 const agent::AgentConfig&) -> agent::AppContext {
        throw std::runtime_error("version text did not parse");
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.run(), 101);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s.shell_built);
    EXPECT_NE(err.find("the generated application context failed while it was being created: version text did "
                       "not parse"),
              std::string::npos)
        << err;
}

TEST(Startup, a_shell_that_cannot_be_built_ends_with_101_and_a_handover_with_0) {
    TempHome home;
    {
        Start s;
        s.options.make_shell = [](shell::ShellOptions) -> base::Result<std::unique_ptr<shell::Shell>> {
            return base::Error("cannot open display");
        };
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(s.run(), 101);
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot open display"), std::string::npos);
    }
    {
        Start s;
        // Success with a null pointer is the handover: there is no shell to run, yet nothing
        // failed, so the code is 0. An Error in its place gives 101.
        s.options.make_shell = [](shell::ShellOptions) -> base::Result<std::unique_ptr<shell::Shell>> {
            return std::unique_ptr<shell::Shell>();
        };
        LogCapture log;
        EXPECT_EQ(s.run(), 0);
        EXPECT_TRUE(log.contains("[STARTUP] Kestro Vadu 1.0.0"));
    }
}

TEST(ContextThread, builds_on_its_own_thread_with_an_8_mib_stack) {
    std::size_t stack = 0;
    std::thread::id builder;
    // The lambda writes to this test's locals by reference and they are read right below, so the
    // call must not return before the builder has finished.
    auto ctx = build_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        builder = std::this_thread::get_id();
        return build_app_context(nullptr, agent::default_agent_config());
    });
    ASSERT_TRUE(ctx.ok());
    // At least, not equal: the system may give more than was asked for.
    EXPECT_GE(stack, kContextThreadStack);
    EXPECT_NE(builder, std::this_thread::get_id());
    EXPECT_EQ(ctx->windows.size(), 1u);
}

Credentials account(std::string platform, std::uint64_t created_at) {
    Credentials c;
    c.platform = std::move(platform);
    c.access_token = "a";
    c.created_at = created_at;
    return c;
}

TEST(Setup, stored_accounts_are_restored_most_recent_first_without_pairing_mode) {
    TempHome home;
    agent::pairing_mode().store(false);
    LogCapture log;
    Start s([](FakeShell& sh) { EXPECT_TRUE(sh.calls_named("show").empty()); });
    // a and c share the time 100. The expected order is 300, 200, then a before c: equal times
    // keep their stored order, so the sort has to be stable.
    s.accounts = std::vector<Credentials>{account("https://a", 100), account("https://b", 300),
                                          account("https://c", 100), account("https://d", 200)};
    s.run();
    EXPECT_TRUE(s.restore_ran.load());
    std::vector<std::string> order;
    for (const auto& c : s.restored) order.push_back(c.platform);
    EXPECT_EQ(order, (std::vector<std::string>{"https://b", "https://d", "https://a", "https://c"}));
    EXPECT_TRUE(log.contains("[PAIRING] Loaded credentials for 4 paired account(s)"));
    EXPECT_FALSE(agent::pairing_mode().load());
}

TEST(Setup, recovers_interrupted_sessions_while_the_cleanup_keeps_their_copies) {
    TempHome home;
    const auto data = home.data_folder();
    // Copies lie under the data folder by host, file id and name. Of the two files, just the one
    // for 42 gets a session record below.
    const auto kept = data / "p.example" / "42" / "report.docx";
    const auto orphan = data / "p.example" / "7" / "old.docx";
    testing::write_file(kept, "unsent edits");
    testing::write_file(orphan, "old");
    // The platform is given as a URL here and as a bare host at the removal further down; both
    // reach the same record.
    cache::save_persisted_session("42", "https://p.example", true, kept, "report.docx", "0", "0123");
    // Ageing comes last, as writing a file into a folder renews the folder's time. Both copies are
    // then equally old, 30 days, so age cannot explain why one stays and the other goes.
    for (const auto& p : {kept, kept.parent_path(), orphan, orphan.parent_path()})
        testing::set_age(p, std::chrono::hours(24 * 30));

    LogCapture log;
    std::vector<cache::PersistedSession> recovered;
    Start s;
    // Two of the default services are replaced below: the account load, so that the result does
    // not depend on stored credentials, and the recovery, which here just keeps the records it was
    // given.
    const auto defaults = default_setup_services();
    s.options.services = [&] {
        SetupServices svc = defaults;
        svc.load_accounts = [] { return base::Result<std::vector<Credentials>>(std::vector<Credentials>{}); };
        svc.recover_sessions = [&](agent::Application&, std::vector<cache::PersistedSession> records) {
            recovered = std::move(records);
        };
        return svc;
    };
    EXPECT_EQ(s.run(), 0);
    EXPECT_TRUE(log.contains("[RECOVERY] Found 1 stale sessions from previous run"));
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].file_id, "42");
    EXPECT_EQ(recovered[0].last_synced_hash, "0123");
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(fs::exists(orphan.parent_path()));
    agent::pairing_mode().store(false);

    // An empty registry starts no recovery and says nothing of it.
    cache::remove_persisted_session("p.example", "42");
    recovered.clear();
    // A new Start is needed because the first one has given its shell away.
    Start again;
    again.options.services = s.options.services;
    EXPECT_EQ(again.run(), 0);
    // The capture spans both starts, so a count of 1 means that the second added none.
    EXPECT_EQ(log.count("[RECOVERY] Found"), 1u);
    EXPECT_TRUE(recovered.empty());
    agent::pairing_mode().store(false);
}

TEST(Setup, the_default_recovery_without_an_account_loses_nothing) {
    TempHome home;
    const auto copy = home.data_folder() / "p.example" / "42" / "report.docx";
    testing::write_file(copy, "unsent edits");
    cache::save_persisted_session("42", "https://p.example", false, copy, "report.docx", "0", "0123");
    LogCapture log;
    Start s;
    // Unlike the test before, recover_sessions stays the default one, so the real recovery meets
    // an empty account list.
    const auto defaults = default_setup_services();
    s.options.services = [&] {
        SetupServices svc = defaults;
        svc.load_accounts = [] { return base::Result<std::vector<Credentials>>(std::vector<Credentials>{}); };
        return svc;
    };
    EXPECT_EQ(s.run(), 0);
    agent::pairing_mode().store(false);
    // Without an account nothing can be sent: the record waits for the next
    // start, and nothing is lost on disk.
    std::lock_guard lk(cache::registry_lock());
    auto registry = cache::load_session_registry();
    ASSERT_TRUE(registry.ok());
    EXPECT_EQ(registry->size(), 1u);
    EXPECT_EQ(testing::read_file(copy), "unsent edits");
}

TEST(Setup, an_unreadable_credential_store_only_warns) {
    TempHome home;
    agent::pairing_mode().store(false);
    LogCapture log;
    Start s([](FakeShell& sh) { EXPECT_TRUE(sh.calls_named("show").empty()); });
    // An error is not treated as an empty list: pairing mode stays off and no panel is shown,
    // whereas an empty list would bring both.
    s.accounts = base::Error("keyring error: the Secret Service is not running");
    s.run();
    EXPECT_TRUE(
        log.contains("WARN kestro_vadu_lib] [PAIRING] Keyring read failed: keyring error: the Secret "
                     "Service is not running"));
    EXPECT_FALSE(agent::pairing_mode().load());
    EXPECT_FALSE(s.restore_ran.load());
}

TEST(Setup, url_scheme_failures_are_warnings_and_setup_goes_on) {
    TempHome home;
    LogCapture log;
    Start s;
    s.shell->set_register_error("xdg-mime failed");
    s.shell->set_launch_urls(base::Error("no command line"));
    EXPECT_EQ(s.run(), 0);
    EXPECT_TRUE(log.contains("[DEEP-LINK] Scheme registration failed: xdg-mime failed"));
    EXPECT_TRUE(log.contains("[DEEP-LINK] get_current failed: no command line"));
    agent::pairing_mode().store(false);
}

TEST(Setup, the_bridge_starts_and_every_url_goes_to_the_deep_link_handling) {
    TempHome home;
    LogCapture log;
    std::atomic<bool> bridge_started{false};
    // A URL may be handled later than the call that passes it on, so this polls for up to 300 x 10
    // ms = 3 s. The last contains() gives the answer, also for text that arrives during the final
    // sleep.
    auto wait_log = [&](const std::string& text) {
        for (int i = 0; i < 300 && !log.contains(text); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return log.contains(text);
    };
    Start s([&](FakeShell& sh) {
        EXPECT_TRUE(bridge_started.load());
        EXPECT_TRUE(wait_log("[DEEP-LINK] Deferring edit-request for file=1 platform=https://p.example (client=false"));
        const auto shown = sh.calls_named("show").size();
        // Program and one URL: handed to the URL listener; anything else
        // only brings the panel up.
        sh.second_start({"kestro-vadu", "lmedit:?file=2&platform=q.example&id_token=SECRET-TWO"});
        EXPECT_TRUE(wait_log("[DEEP-LINK] Deferring edit-request for file=2 platform=https://q.example"));
        sh.second_start({"kestro-vadu", "lmedit:?file=3&platform=q.example", "lmedit:?file=4&platform=q.example"});
        sh.second_start({"kestro-vadu"});
        // An absence cannot be polled for; the pause gives a wrongly handled URL time to reach the
        // log.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(log.contains("file=3"));
        EXPECT_FALSE(log.contains("file=4"));
        // Three second starts, at least one show each; the check leaves room for more.
        EXPECT_GE(sh.calls_named("show").size(), shown + 3);
    });
    s.shell->set_launch_urls(std::vector<std::string>{"lmedit:?file=1&platform=p.example&access_token=SECRET-ONE"});
    // The wrapper holds a copy of the factory from Start. Going through s.options.services inside
    // it would call the wrapper itself without end.
    auto services = s.options.services;
    s.options.services = [&, services] {
        SetupServices svc = services();
        svc.start_bridge = [&](agent::Application&) { bridge_started = true; };
        return svc;
    };
    EXPECT_EQ(s.run(), 0);
    // The token's value is replaced while the rest of the URL stays readable; access_token and
    // id_token are both covered.
    EXPECT_TRUE(log.contains("[DEEP-LINK] Launch URL: lmedit:?file=1&platform=p.example&access_token=[REDACTED]"));
    EXPECT_TRUE(log.contains("[DEEP-LINK] Received: lmedit:?file=2&platform=q.example&id_token=[REDACTED]"));
    EXPECT_FALSE(log.contains("SECRET-ONE"));
    EXPECT_FALSE(log.contains("SECRET-TWO"));
    agent::pairing_mode().store(false);
}

TEST(Setup, without_a_tray_icon_or_a_panel_setup_skips_their_steps) {
    TempHome home;
    Start s([](FakeShell& sh) {
        EXPECT_TRUE(sh.calls_named("set_tray_menu").empty());
        EXPECT_FALSE(sh.tray_handlers_registered());
        EXPECT_TRUE(sh.calls_named("set_logical_size").empty());
        EXPECT_TRUE(sh.calls_named("show").empty());
        // Pairing mode follows from the missing accounts, not from a panel being there to show it.
        EXPECT_TRUE(agent::pairing_mode().load());
    });
    s.shell->set_tray_present(false);
    s.shell->remove_window("main");
    EXPECT_EQ(s.run(), 0);
    agent::pairing_mode().store(false);
}

TEST(DesktopEntry, registers_the_scheme_and_runs_the_program_with_the_url) {
    // The space in the path calls for the quotes; %u stays outside them and is where the launcher
    // puts the URL.
    auto text = desktop_entry_text("/opt/kestro vadu/bin/kestro-vadu");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kestro Vadu\n"
              "Exec=\"/opt/kestro vadu/bin/kestro-vadu\" %u\n"
              "Terminal=false\n"
              "MimeType=x-scheme-handler/lmedit;\n");
    // Characters the Exec key gives a meaning to are escaped.
    auto odd = desktop_entry_text("/home/u/a\"b$c`d\\e%f/kv");
    ASSERT_TRUE(odd.ok());
    // Two layers of escaping: the quoted argument puts a backslash before a quote, dollar,
    // backtick or backslash, then the key file doubles each backslash. So a quote gets two in
    // front, a backslash becomes four, and % is doubled to lose its meaning as a field code.
    EXPECT_NE(odd->find("Exec=\"/home/u/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f/kv\" %u\n"), std::string::npos) << *odd;
    // A line break would end the Exec line and turn the rest into a key of its own, so such a path
    // is refused.
    EXPECT_FALSE(desktop_entry_text("/tmp/a\nExec=evil").ok());
}

TEST(DesktopEntry, a_plain_program_path_is_not_quoted) {
    // xdg-open runs the Exec line itself and would look for a program whose
    // name starts with the quote.
    struct Case {
        const char* path;
        const char* exec;
    };
    // % is doubled but needs no quotes, while ; and ' need quotes but no backslash.
    for (const Case& c :
         {Case{"/usr/bin/kestro-vadu", "Exec=/usr/bin/kestro-vadu %u\n"},
          Case{"/opt/kv-1.0/bin/kestro_vadu+x", "Exec=/opt/kv-1.0/bin/kestro_vadu+x %u\n"},
          Case{"/opt/100%/kv", "Exec=/opt/100%%/kv %u\n"}, Case{"/opt/a;b/kv", "Exec=\"/opt/a;b/kv\" %u\n"},
          Case{"/opt/it's/kv", "Exec=\"/opt/it's/kv\" %u\n"}}) {
        auto text = desktop_entry_text(c.path);
        ASSERT_TRUE(text.ok());
        EXPECT_NE(text->find(c.exec), std::string::npos) << *text;
    }
}

TEST(Setup, starts_the_updater_once_as_its_last_step) {
    TempHome home;
    Start s;
    // Taken before run() because s.shell is null once the shell is handed over.
    FakeShell* shell = s.shell.get();
    int started = 0;
    std::vector<std::string> schemes_by_then;
    s.options.services = [&] {
        SetupServices svc;
        svc.start_updater = [&](agent::Application&) {
            ++started;
            // Reads the schemes at the moment the updater starts: finding lmedit there shows that
            // registration came before.
            schemes_by_then = shell->registered_schemes();
        };
        return svc;
    };
    EXPECT_EQ(s.run(), 0);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(schemes_by_then, std::vector<std::string>{"lmedit"});
}

TEST(DesktopEntry, is_rewritten_at_each_start_and_failures_are_warnings) {
    TempDir dir;
    LogCapture log;
    const auto folder = dir.path() / "applications";
    testing::write_file(folder / kDesktopEntryName, "stale");
    create_aumid_shortcut(folder, fs::path("/usr/bin/kestro-vadu"));
    EXPECT_EQ(testing::read_file(folder / kDesktopEntryName), *desktop_entry_text("/usr/bin/kestro-vadu"));
    EXPECT_TRUE(log.contains("INFO kestro_vadu_lib] create_aumid_shortcut: shortcut written to " +
                             (folder / kDesktopEntryName).string()));

    // The folder cannot be made: a warning, nothing else.
    testing::write_file(dir.path() / "file", "x");
    // The parent is a regular file, so no folder can be made below it. The call returns normally
    // and the failure is seen in the log.
    create_aumid_shortcut(dir.path() / "file" / "applications", fs::path("/usr/bin/kestro-vadu"));
    EXPECT_TRUE(log.contains("WARN kestro_vadu_lib] create_aumid_shortcut: creating "));
}

}  // namespace
}  // namespace kestro_vadu::app

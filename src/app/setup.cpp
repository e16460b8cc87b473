/*
 * Runs the start-up steps in a fixed order once the application has a shell. The work behind most
 * steps comes in through SetupServices, where an empty function skips its step, while the tray and
 * URL steps talk to the shell directly. The stale-session list read in step 3 also decides whether
 * and what the cleanup in step 6 may remove. Recovery and account restoring go to runtime tasks; a
 * failed tray menu is the one error that ends the start.
 */
#include "app/setup.h"

#include <algorithm>
#include <iostream>

#include "agent/flags.h"
#include "app/dispatcher.h"
#include "app/tray.h"
#include "base/log.h"
#include "bridge/bridge_server.h"
#include "bridge/url_text.h"
#include "cache/cleanup.h"
#include "cache/data_dir.h"
#include "cache/registry.h"
#include "crash/crash_capture.h"
#include "editor/recovery.h"
#include "pairing/client_registry.h"
#include "platform/process_launch.h"
#include "shell/shell.h"
#include "support_report/crash_upload.h"
#include "support_report/report_files.h"
#include "updater/scheduler.h"

namespace kestro_vadu::app {

namespace {
constexpr auto kTarget = base::log::kCoreTarget;
}

// Binds each step to its real module. setup_app reaches those modules only through these
// functions, so a caller can replace or leave out single steps.
SetupServices default_setup_services() {
    SetupServices s;
    s.stale_sessions = [] { return cache::read_stale_sessions(); };
    s.recover_sessions = [](agent::Application& app, std::vector<cache::PersistedSession> records) {
        editor::recover_stale_sessions(
            app, records,
            [](agent::Application& a, std::string title, std::string body) {
                // The shell is asked for when the notification is due, not now; without one the
                // notification is dropped, and a failed one is ignored.
                if (auto* sh = a.shell()) (void)sh->notify({std::move(title), std::move(body), false, {}});
            },
            base::system_clock(), session_hooks());
    };
    s.cleanup = [](std::span<const std::filesystem::path> keep) { cache::startup_cleanup(keep); };
    s.load_accounts = [] { return secure_storage::load_all_credentials(); };
    s.restore_accounts = [](agent::Application& app, std::vector<secure_storage::Credentials> accounts) {
        // Called directly although it is a task function: setup_app already runs this service
        // inside a runtime task.
        pairing::replay_deferred_vadu_requests_task(app, std::move(accounts));
    };
    s.start_bridge = [](agent::Application& app) { bridge::start_bridge_server(app); };
    s.start_updater = [](agent::Application& app) {
        updater::start_auto_update(
            app, updater::system_scheduler_options(app, platform::make_system_process_launcher(), [&app] {
                if (auto* sh = app.shell()) sh->exit(0);
            }));
    };
    s.start_crash_capture = [] {
        // The folders are passed as functions, so neither is looked up here.
        crash::spawn_crash_handler_install([] { return support_report::dumps_dir(); },
                                           [] { return cache::data_temp_dir(); });
    };
    s.prune_dumps = [] { support_report::prune_old_dumps(); };
    s.send_crash_dumps = [](agent::Application& app) { support_report::auto_send_crash_dumps(app); };
    return s;
}

// Newest first; accounts with equal created_at keep their order, so 5, 9, 5 becomes 9, then the
// two fives as they stood.
void sort_accounts_most_recent_first(std::vector<secure_storage::Credentials>& accounts) {
    std::stable_sort(accounts.begin(), accounts.end(),
                     [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
}

// The handlers registered here keep references to the application and the clock and the deep_links
// pointer, so all three must outlive the shell's events; the instants are copied. Without a shell
// nothing happens at all. Without deep_links no URL listener is set and launch URLs are only
// logged.
void setup_app(agent::Application& app, const UiInstants& instants, const base::Clock& clock,
               const SetupServices& services, bridge::RecentDeepLinks* deep_links) {
    shell::Shell* sh = app.shell();
    if (!sh) return;

    // 1. Panel size.
    if (sh->has_window("main")) sh->set_logical_size("main", 360, 500);

    // 2. Tray.
    if (sh->has_tray(kTrayId)) {
        set_tray_start_look(app);
        auto menu = build_tray_menu(app);
        if (!menu) {
            base::log::error(kTarget, "failed to create tray menu: {}", menu.error().text);
            std::cerr << "failed to create tray menu: " << menu.error().text << "\n";
            sh->exit(101);
            // Keeps the later steps from running should exit return.
            return;
        }
        (void)sh->set_tray_menu(kTrayId, std::move(*menu));
        // Left clicks are left to the icon event handler registered below.
        sh->set_tray_menu_on_left_click(kTrayId, false);
        sh->on_tray_menu_event([&app](std::string_view id) { on_tray_menu_event(app, id); });
        sh->on_tray_icon_event([&app, instants, &clock](const shell::TrayIconEvent& e) {
            on_tray_icon_event(app, e, instants.last_tray_click, instants.last_blur, clock);
        });
    }

    // 3. Stale sessions of the previous run, recovered on the runtime. Their
    // working copies are kept by the cleanup below whatever the recovery
    // decides.
    std::optional<std::vector<cache::PersistedSession>> stale;
    // An unreadable registry (none) and an empty one differ: the cleanup runs for the empty one
    // only.
    if (services.stale_sessions) stale = services.stale_sessions();
    std::vector<std::filesystem::path> stale_paths;
    if (stale && !stale->empty()) {
        // Collected here and not in the recovery task, because the cleanup needs the paths in this
        // same pass. Records without a local path add nothing.
        for (const auto& record : *stale)
            if (record.local_path) stale_paths.emplace_back(*record.local_path);
        base::log::info(kTarget, "[RECOVERY] Found {} stale sessions from previous run", stale->size());
        if (services.recover_sessions)
            app.runtime().spawn("recovery", [&app, recover = services.recover_sessions,
                                             records = *stale](std::stop_token) { recover(app, records); });
    }

    // 4. Crash-dump pruning, before this run's dump service can write any.
    if (services.prune_dumps) services.prune_dumps();

    // 5. The dump-service launcher, once the old dumps are gone, so that the
    // new service's dumps are never pruned.
    if (services.start_crash_capture) services.start_crash_capture();

    // 6. Cache cleanup; skipped when the registry could not be read, as it
    // would not know which folders interrupted sessions still use.
    if (services.cleanup && stale) services.cleanup(stale_paths);

    // 7. Accounts.
    if (services.load_accounts) {
        auto accounts = services.load_accounts();
        // A failed read only warns: it is not taken for "no accounts", so it does not open
        // pairing.
        if (!accounts) {
            base::log::warn(kTarget, "[PAIRING] Keyring read failed: {}", accounts.error().text);
        } else if (accounts->empty()) {
            base::log::info(kTarget, "[PAIRING] No credentials found — waiting for pairing");
            // Raised before the panel is shown, since the panel's un-pin task keeps it on top
            // while this flag is up.
            agent::pairing_mode().store(true);
            if (sh->has_window("main")) app.show_panel();
        } else {
            auto list = std::move(*accounts);
            sort_accounts_most_recent_first(list);
            base::log::info(kTarget, "[PAIRING] Loaded credentials for {} paired account(s)", list.size());
            if (services.restore_accounts) {
                // The lambda is mutable because it moves its own copy of the list into the
                // service.
                app.runtime().spawn("restore-clients", [&app, restore = services.restore_accounts, list](
                                                           std::stop_token) mutable { restore(app, std::move(list)); });
            }
        }
    }

    // 8. Crash-dump upload of earlier runs' dumps, whatever step 7 found.
    if (services.send_crash_dumps) services.send_crash_dumps(app);

    // 9. The local bridge.
    if (services.start_bridge) services.start_bridge(app);

    // 10. URL scheme, the URL listener and the launch URLs. URLs may carry
    // tokens: the log shows their log form only.
    if (auto r = sh->register_url_scheme("lmedit"); !r)
        base::log::warn(kTarget, "[DEEP-LINK] Scheme registration failed: {}", r.error().text);
    if (deep_links) {
        sh->on_urls([&app, deep_links](const std::vector<std::string>& urls) {
            bridge::on_deep_link_event(app, *deep_links, urls);
        });
    }
    if (auto urls = sh->launch_urls(); !urls) {
        base::log::warn(kTarget, "[DEEP-LINK] get_current failed: {}", urls.error().text);
    } else {
        for (const auto& text : *urls) {
            // Logged before parsing, so a URL that cannot be parsed still leaves a trace before it
            // is skipped.
            base::log::info(kTarget, "[DEEP-LINK] Launch URL: {}", bridge::sanitize_url_for_log(text));
            auto url = bridge::parse_url_text(text);
            // Launch URLs go through the same deep_links object as those the listener receives
            // later.
            if (url && deep_links) bridge::handle_deep_link(app, *deep_links, *url);
        }
    }

    // 11. Updater.
    if (services.start_updater) services.start_updater(app);
}

}  // namespace kestro_vadu::app

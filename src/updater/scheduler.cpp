/*
 * Runs the automatic update check as a long-lived task on the application's runtime. Each turn
 * counts the work in progress, then either puts the check off or runs it, and the outcome decides
 * how long to wait or whether the loop ends. A launched installer ends the loop and hands over to
 * a second task that quits the agent after a short delay. Timer, check and exit come in as
 * functions, so the loop itself knows nothing of network or processes.
 */
#include "updater/scheduler.h"

#include "base/log.h"
#include "base/tasks.h"
#include "bridge/pending_requests.h"
#include "cache/local_files.h"

namespace kestro_vadu::updater {

// The two counts are taken one after the other, so they may belong to slightly different moments.
BusyCounts busy_counts(agent::AppState& state) {
    BusyCounts c;
    c.sessions = state.sessions->lock()->size();
    c.requests = state.pending_vadu_requests->lock()->size();
    return c;
}

std::string platform_log_form(const std::optional<std::string>& platform) {
    if (!platform) return "None";
    std::string out = "Some(\"";
    for (char c : *platform) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\")";
}

void exit_after_update_launch(const SchedulerOptions& options, std::stop_token stop) {
    // A sleep cut short by the agent's stop returns false, and the exit is then not requested a
    // second time. An empty exit function is allowed.
    if (options.sleep(stop, kExitDelay) && options.exit_app) options.exit_app();
}

void auto_update_loop(agent::Application& app, const SchedulerOptions& options, std::stop_token stop) {
    agent::AppState& state = app.state();
    auto defer = [](const BusyCounts& busy) {
        base::log::info(kLogTarget,
                        "[UPDATER] Deferring update check for {} min: {} active session(s), {} queued "
                        "request(s)",
                        kBusyRetryDelay.count() / 60'000, busy.sessions, busy.requests);
        // The log line shows this delay in minutes: 3,600,000 ms / 60,000 = 60.
        return kBusyRetryDelay;
    };

    if (!options.sleep(stop, options.first_delay)) return;
    while (true) {
        // The daily wait stands after a check that found nothing to start and also after a failed
        // one; only busy work shortens it to an hour.
        std::chrono::milliseconds wait = kDailyDelay;
        if (BusyCounts busy = busy_counts(state); busy.any()) {
            wait = defer(busy);
        } else {
            std::optional<std::string> platform;
            // The host is copied out so that the identity lock ends with this statement and is not
            // held during the check.
            if (auto id = state.identity->lock(); id->has_value()) platform = (*id)->platform_host;
            base::log::info(kLogTarget, "[UPDATER] Auto-update check: version={} platform={}", kAgentVersion,
                            platform_log_form(platform));
            auto outcome = options.check(kAgentVersion, platform, stop);
            // A check cut short by the agent's own stop is no failure.
            if (stop.stop_requested()) return;
            if (!outcome) {
                base::log::warn(kLogTarget, "[UPDATER] Auto-update check failed: {}", outcome.error().text);
            } else if (outcome->launched) {
                base::log::info(kLogTarget, "[UPDATER] Auto-update launched, quitting application");
                // The options are captured by value: this loop returns at once, and the reference
                // it was given need not outlive it.
                app.runtime().spawn("update-exit",
                                    [options](std::stop_token st) { exit_after_update_launch(options, st); });
                return;
            } else if (outcome->busy_at_launch) {
                // Work may have begun while the check was running. The launch is then put off by
                // the same hour as a check that found the agent busy beforehand.
                wait = defer(*outcome->busy_at_launch);
            }
        }
        if (!options.sleep(stop, wait)) return;
    }
}

SchedulerOptions system_scheduler_options(agent::Application& app, std::shared_ptr<platform::ProcessLauncher> launcher,
                                          std::function<void()> exit_app) {
    SchedulerOptions o;
    o.first_delay = app.config().update_first_check_delay;
    o.sleep = &base::sleep_or_stop;
    o.exit_app = std::move(exit_app);
    // The application is captured by reference and must outlive these options, while the launcher
    // is shared. The manifest base is read from the settings at each check, the first delay just
    // once above.
    o.check = [&app, launcher = std::move(launcher)](std::string_view version,
                                                     const std::optional<std::string>& platform, std::stop_token stop) {
        // Passes a function instead of a number, so that the work can be counted afresh during the
        // check.
        auto context = system_check_context(
            app.config().update_manifest_base, launcher, [&app] { return busy_counts(app.state()); }, stop);
        return run_update_check(version, platform, context);
    };
    return o;
}

void start_auto_update(agent::Application& app, SchedulerOptions options) {
    app.runtime().spawn("updater", [&app, options = std::move(options)](std::stop_token stop) {
        auto_update_loop(app, options, stop);
    });
}

}  // namespace kestro_vadu::updater

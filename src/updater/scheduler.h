#pragma once
// The updater's long-lived task: a first check shortly after start-up, then
// one a day, never while a file is being edited or an edit request waits;
// after an installer has been started, the agent ends itself so that the
// installer can replace it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/application.h"
#include "base/result.h"
#include "platform/process_launch.h"
#include "updater/check.h"

namespace kestro_vadu::updater {

// The running agent's own version.
inline constexpr std::string_view kAgentVersion = "1.0.0";

inline constexpr std::chrono::milliseconds kFirstCheckDelay{15'000};
inline constexpr std::chrono::milliseconds kBusyRetryDelay{3'600'000};
inline constexpr std::chrono::milliseconds kDailyDelay{86'400'000};
inline constexpr std::chrono::milliseconds kExitDelay{2'500};

struct SchedulerOptions {
    std::chrono::milliseconds first_delay = kFirstCheckDelay;
    // The timer: waits the given time; false when the agent is stopping.
    std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
    // One update check with the agent's version and the platform host.
    std::function<base::Result<CheckOutcome>(std::string_view version, const std::optional<std::string>& platform,
                                             std::stop_token stop)>
        check;
    // Ends the agent with exit code 0, as the tray's quit does.
    std::function<void()> exit_app;
};

// Live sessions, then waiting edit requests, each under its own lock.
BusyCounts busy_counts(agent::AppState& state);

// The platform as the check line shows it: None, or Some("host") with
// quotes and backslashes in the host preceded by a backslash.
std::string platform_log_form(const std::optional<std::string>& platform);

// The scheduler; returns when the agent stops or after a launch.
void auto_update_loop(agent::Application& app, const SchedulerOptions& options, std::stop_token stop);

// Waits 2.5 s, then asks the agent to end.
void exit_after_update_launch(const SchedulerOptions& options, std::stop_token stop);

// The options of the running agent: the runtime's timer, the first delay
// and manifest base of its settings, the system's check and launcher.
SchedulerOptions system_scheduler_options(agent::Application& app, std::shared_ptr<platform::ProcessLauncher> launcher,
                                          std::function<void()> exit_app);

// Spawns the scheduler on the application's runtime.
void start_auto_update(agent::Application& app, SchedulerOptions options);

}  // namespace kestro_vadu::updater

#pragma once
// The setup step the shell runs once when its event loop starts: panel size,
// tray menu and handlers, stale sessions, cleanup, accounts, the URL scheme
// and the long-lived tasks.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "agent/application.h"
#include "app/window_events.h"
#include "base/clock.h"
#include "base/result.h"
#include "bridge/deep_links.h"
#include "secure_storage/credentials.h"

namespace kestro_vadu::app {

// The operations of other subsystems that setup calls; tests put fakes in.
struct SetupServices {
    // The working copies of the sessions the previous run left in the
    // registry; none when the registry cannot be read.
    std::function<std::optional<std::vector<std::filesystem::path>>()> stale_session_paths;
    // The start-up cleanup of the data folder, keeping those paths.
    std::function<void(std::span<const std::filesystem::path>)> cleanup;
    // Every stored account.
    std::function<base::Result<std::vector<secure_storage::Credentials>>()> load_accounts;
    // The client-restore task: registers one API client per account (sorted,
    // most recent first) and replays the deferred edit requests. Run on the
    // application's runtime.
    std::function<void(agent::Application&, std::vector<secure_storage::Credentials>)> restore_accounts;
    // Starts the local bridge's task.
    std::function<void(agent::Application&)> start_bridge;
    // Spawns the update scheduler on the application's runtime.
    std::function<void(agent::Application&)> start_updater;
    // Starts the dump-service launcher; returns at once.
    std::function<void()> start_crash_capture;
    // Deletes the old crash dumps.
    std::function<void()> prune_dumps;
    // The crash-dump check, which may start their upload.
    std::function<void(agent::Application&)> send_crash_dumps;
};

SetupServices default_setup_services();

// Sorts by created_at, most recent first, keeping the stored order of equal
// values.
void sort_accounts_most_recent_first(std::vector<secure_storage::Credentials>& accounts);

// Runs on the main thread. The one fatal failure (the tray menu) ends
// start-up through the shell's exit with code 101.
// `deep_links` (none: URLs are logged but not handled) must outlive the
// shell's loop.
void setup_app(agent::Application& app, const UiInstants& instants, const base::Clock& clock,
               const SetupServices& services, bridge::RecentDeepLinks* deep_links = nullptr);

}  // namespace kestro_vadu::app

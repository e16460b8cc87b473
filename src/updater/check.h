#pragma once
// One look for a newer version: the switches and the installed-location
// gate, the first acceptable manifest among the candidate addresses, the
// version comparison, then the installer's download, proof and start.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/result.h"
#include "platform/process_launch.h"
#include "updater/manifest.h"

namespace kestro_vadu::updater {

// What keeps the agent from updating itself: live editing sessions and edit
// requests waiting to be handled.
struct BusyCounts {
    std::size_t sessions = 0;
    std::size_t requests = 0;
    bool any() const { return sessions != 0 || requests != 0; }
    bool operator==(const BusyCounts&) const = default;
};

// What a check needs from the running agent.
struct CheckContext {
    std::string built_in_base;  // the implementation's manifest base; may be empty
    std::shared_ptr<platform::ProcessLauncher> launcher;
    // Read once more right before the installer is started: the installer
    // closes running copies of the agent, and with them any file being
    // edited.
    std::function<BusyCounts()> busy;
    std::stop_token stop;
    // The parts of the system a check reads; tests put their own in.
    std::function<bool()> installed;
    std::function<std::filesystem::path()> updates_folder;
    std::function<std::optional<std::string>()> os_version;
};

// The check's context with the system's installed-location test, updates
// folder and version query.
CheckContext system_check_context(std::string built_in_base, std::shared_ptr<platform::ProcessLauncher> launcher,
                                  std::function<BusyCounts()> busy, std::stop_token stop);

struct CheckOutcome {
    bool launched = false;
    // Set when a verified installer was ready but editing had begun in the
    // meantime: it was not started.
    std::optional<BusyCounts> busy_at_launch;
};

// Not launching is not a failure: updates switched off, no manifest
// address, not an installed copy, no newer version, or busy at the launch.
base::Result<CheckOutcome> run_update_check(std::string_view current_version,
                                            const std::optional<std::string>& platform, const CheckContext& context);

// The first acceptable normalised manifest among the candidate addresses of
// the base; the last candidate's failure when none is.
base::Result<UpdateManifest> fetch_update_manifest(std::string_view manifest_base, std::string_view current_version,
                                                   const std::optional<std::string>& platform,
                                                   const CheckContext& context);

// One candidate: its body (at most 1 MiB) decoded and normalised.
base::Result<UpdateManifest> fetch_manifest_candidate(const api::HttpClient& client, const std::string& url,
                                                      std::stop_token stop);

}  // namespace kestro_vadu::updater

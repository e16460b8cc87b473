#pragma once
// The two ways a user sends a support report: the tray item, which tells
// the outcome in a toast, and the front-end command, which hands it back.
// Both file the report under the signed-in identity (none when nobody is
// signed in) and at most one registered API client; they differ in how far
// they look for a client when nobody is signed in.

#include <optional>
#include <string>

#include "agent/application.h"
#include "api/client.h"
#include "base/result.h"
#include "cache/local_files.h"

namespace kestro_vadu::support_report {

// The tray's choice: the signed-in identity's client (or none); with nobody
// signed in, any one registered client.
std::optional<api::ApiClient> tray_report_client(agent::AppState& state,
                                                 const std::optional<cache::PersistedIdentity>& identity);

// The command's choice: the signed-in identity's client (or none); with
// nobody signed in, the client of the last identity's host, else that of
// the most recently paired stored account (its host only). The clients stay
// locked while the files are read.
std::optional<api::ApiClient> command_report_client(agent::AppState& state,
                                                    const std::optional<cache::PersistedIdentity>& identity);

// The tray task: one report, then "[REPORT] Sent successfully: {}" and the
// sent toast, or "[REPORT] Send failed: {}" and the failure toast.
void send_support_report_task(agent::Application& app);
// Starts that task on the runtime and returns at once.
void spawn_support_report_task(agent::Application& app);

// The command "send_support_report": the report's path, or its English
// error text unchanged. Logs nothing and shows nothing.
base::Result<std::string> send_support_report(agent::Application& app);

}  // namespace kestro_vadu::support_report

#pragma once
// A support report: the agent's log files and session registry, each
// compressed with gzip, uploaded into a folder of their own on the support
// server, filed under the platform, login and user id of the account in
// use. The local files are only read.

#include <optional>
#include <stop_token>
#include <string>

#include "api/client.h"
#include "base/clock.h"
#include "base/result.h"
#include "cache/local_files.h"
#include "support_report/support_client.h"

namespace kestro_vadu::support_report {

// The platform text of a report without an account to file it under.
inline constexpr const char* kNoPlatform = "ro-dede";
// The temporary folder of a report's compressed copies.
inline constexpr const char* kReportTempFolder = "ro-dede-report";

// The computer's name (platform::computer_name), "unknown" without one.
std::string computer_name();

// Makes one report and returns its folder path on the server,
// "{platform}/{login}_{user id}/kestro-edit/{login}-{time}".
// The identity comes from the client's own account call when a client is
// given (its base URL without the scheme as platform; the computer name and
// "unknown" when the call fails), else from `identity`, else from the
// computer name. Reports run one at a time: a second one waits, since they
// would share the temporary folder and its file names. Errors: "No files to
// report", "HTTP client error: {}", the support client's texts, "Cannot
// create temp dir: {}", "All file uploads failed — check your network
// connection".
base::Result<std::string> submit_support_report(const SupportAccount& account,
                                                std::optional<cache::PersistedIdentity> identity,
                                                std::optional<api::ApiClient> client,
                                                const base::Clock& clock = base::system_clock(),
                                                std::stop_token stop = {});

}  // namespace kestro_vadu::support_report

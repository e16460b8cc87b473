/*
 * Makes one support report from start to end: it lists the local files, settles whom to file them
 * under, opens a run on the server, sends each file and returns the run's path. A process-wide
 * lock is held throughout, so a waiting report lists its files only when its turn comes. One
 * accepted file is enough for success.
 */
#include "support_report/report.h"

#include <mutex>

#include "base/log.h"
#include "platform/computer_name.h"
#include "support_report/report_files.h"
#include "support_report/support_run.h"

namespace kestro_vadu::support_report {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

struct ReportIdentity {
    std::string platform;
    std::string login;
    std::string user_id;
};

std::string_view without_scheme(std::string_view url) {
    while (url.substr(0, 8) == "https://") url.remove_prefix(8);
    while (url.substr(0, 7) == "http://") url.remove_prefix(7);
    return url;
}

ReportIdentity report_identity(const std::optional<cache::PersistedIdentity>& cached,
                               const std::optional<api::ApiClient>& client) {
    // These defaults remain wherever nothing better is found, so every part of the folder path has
    // a text.
    ReportIdentity id{kNoPlatform, computer_name(), "unknown"};
    if (client) {
        id.platform = std::string(without_scheme(client->base_url()));
        // The account answer alone decides; a failed call falls back to the
        // computer's name, never to the cached identity.
        if (auto answer = client->api_get("/account"); answer && answer->is_success()) {
            // Login and id are taken together from one parsed answer, so a default is never paired
            // with a value from the server.
            if (auto account = read_account_info(answer->body)) {
                id.login = std::move(account->login);
                id.user_id = std::move(account->id);
            }
        }
    }
    if (id.platform == kNoPlatform && cached) id = {cached->platform_host, cached->login, cached->user_id};
    return id;
}

std::mutex& report_mutex() {
    // Created on first use, which C++ makes safe when several threads arrive together.
    static std::mutex m;
    return m;
}

}  // namespace

std::string computer_name() {
    return platform::computer_name().value_or("unknown");
}

base::Result<std::string> submit_support_report(const SupportAccount& account,
                                                std::optional<cache::PersistedIdentity> identity,
                                                std::optional<api::ApiClient> client, const base::Clock& clock,
                                                std::stop_token stop) {
    std::lock_guard one_at_a_time(report_mutex());
    const auto files = report_files();
    // Checked before any request, so an empty report leaves no folder on the server.
    if (files.empty()) return base::Error("No files to report");

    base::log::info(kRunLogTarget, "[REPORT] Collecting user identity…");
    const ReportIdentity id = report_identity(identity, client);
    base::log::info(kRunLogTarget, "[REPORT] Connecting to support server (platform={}, user={})…", id.platform,
                    id.login);

    // Login "ann" with id "42" gives the folder "ann_42" and a run name that starts with "ann-".
    auto run = start_support_run(account, kRequestTimeout, id.platform, id.login + "_" + id.user_id, id.login + "-",
                                 clock, std::move(stop));
    if (!run) return std::move(run).error();
    base::log::info(kRunLogTarget, "[REPORT] Report folder: {}", run->path);

    auto temp = make_run_temp_dir(kReportTempFolder);
    if (!temp) return std::move(temp).error();

    unsigned uploaded = 0;
    for (const auto& file : files)
        if (send_and_log(*run, file, *temp, "[REPORT]")) ++uploaded;
    // Taken away only when empty, so a copy left behind keeps the folder.
    remove_dir_if_empty(*temp);

    if (uploaded == 0) return base::Error("All file uploads failed — check your network connection");
    base::log::info(kRunLogTarget, "[REPORT] Report sent: {} file(s) → {}", uploaded, run->path);
    return run->path;
}

}  // namespace kestro_vadu::support_report

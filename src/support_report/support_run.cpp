/*
 * Signs in to the support server once, builds a chain of nested folders there and sends files into
 * the last one as gzip copies. start_support_run must succeed first, since the SupportRun it
 * returns carries the client, token and folder id that each upload reads. make_run_temp_dir
 * supplies the folder for the copies, and remove_dir_if_empty can clear it once they are gone.
 * send_and_log wraps send_compressed and reduces its results to one bool and, unless the file was
 * skipped, a log line.
 */
#include "support_report/support_run.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "cache/data_dir.h"
#include "platform/private_files.h"
#include "support_report/gzip.h"
#include "support_report/report_files.h"

namespace kestro_vadu::support_report {
namespace fs = std::filesystem;

// Resolution is one second: two calls within the same second give the same text.
std::string run_time_text(const base::Clock& clock) {
    return base::log::local_time_text(clock.now(), "%d_%m_%Y-%H_%M_%S");
}

base::Result<SupportRun> start_support_run(const SupportAccount& account, std::chrono::seconds timeout,
                                           std::string_view platform, std::string_view user,
                                           std::string_view run_prefix, const base::Clock& clock,
                                           std::stop_token stop) {
    // The agent's stop ends the run's requests: quitting never waits for the
    // support server.
    auto http = api::base_http_client_builder().timeout(timeout).stop_token(std::move(stop)).build();
    if (!http) return base::Error("HTTP client error: " + http.error().text);
    SupportRun run{SupportClient{std::move(*http), account.base_url}, {}, {}, {}};

    auto token = support_login(run.client, account);
    if (!token) return std::move(token).error();
    run.token = std::move(*token);
    auto info = support_account_info(run.client, run.token);
    if (!info) return std::move(info).error();
    auto parent = support_root_folder_id(*info);
    if (!parent) return std::move(parent).error();

    std::string names[4] = {std::string(platform), std::string(user), kProductFolderName, {}};
    // Each new id becomes the parent of the next level: level 0 goes under the account's root,
    // level 1 under level 0's id, and level 3's id stays in parent as the run's folder. A failure
    // midway returns at once and leaves the folders created so far on the server.
    for (int level = 0; level < 4; ++level) {
        // The run's own folder is named by the time it is created at.
        if (level == 3) names[3] = fmt::format("{}{}", run_prefix, run_time_text(clock));
        auto id = support_create_folder(run.client, run.token, names[level], *parent);
        if (!id) return std::move(id).error();
        parent = std::move(*id);
    }
    run.folder_id = std::move(*parent);
    run.path = fmt::format("{}/{}/{}/{}", names[0], names[1], names[2], names[3]);
    return run;
}

base::Result<fs::path> make_run_temp_dir(std::string_view name) {
    // Both levels private: the copies hold the logs and the agent's memory.
    auto base = platform::private_temp_dir(cache::data_temp_dir());
    if (!base) return base::Error("Cannot create temp dir: " + base.error().text);
    const fs::path dir = *base / name;
    if (auto r = platform::ensure_private_dir(dir); !r) return base::Error("Cannot create temp dir: " + r.error().text);
    return dir;
}

// rmdir refuses a folder that still holds something, so a partial copy left by a failed
// compression keeps it in place.
void remove_dir_if_empty(const fs::path& dir) {
    (void)::rmdir(dir.c_str());
}

std::optional<SentFile> send_compressed(const SupportRun& run, const fs::path& file, const fs::path& temp_dir) {
    std::string name = file.filename().string();
    // A path ending in "/" has an empty name; it is skipped before anything is written or sent.
    if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
    SentFile sent{name, name + ".gz", {}, {}};
    const fs::path copy = temp_dir / sent.compressed_name;
    sent.compressed = gzip_file(file, copy);
    if (!sent.compressed) return sent;
    sent.uploaded = support_upload_file(run.client, run.token, run.folder_id, sent.compressed_name, copy);
    remove_file_quietly(copy);
    return sent;
}

bool send_and_log(const SupportRun& run, const fs::path& file, const fs::path& temp_dir, std::string_view tag) {
    auto sent = send_compressed(run, file, temp_dir);
    if (!sent) return false;
    // compressed is checked first because after a failed compression uploaded still holds its
    // initial value, which reads as success.
    if (!sent->compressed) {
        base::log::warn(kRunLogTarget, "{} Compression failed for {}: {}", tag, sent->name,
                        sent->compressed.error().text);
        return false;
    }
    if (!sent->uploaded) {
        base::log::warn(kRunLogTarget, "{} Upload failed for {}: {}", tag, sent->compressed_name,
                        sent->uploaded.error().text);
        return false;
    }
    base::log::info(kRunLogTarget, "{} Uploaded {}", tag, sent->compressed_name);
    return true;
}

}  // namespace kestro_vadu::support_report

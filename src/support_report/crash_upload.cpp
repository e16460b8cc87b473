/*
 * Sends waiting crash dumps on a background task and deletes those the server took. The check
 * makes sure that sending is allowed, that dumps are waiting and that an identity is cached, then
 * sets a process-wide flag and starts the task. The task makes one upload run and turns its result
 * into a toast or a warning. The flag stays set from before the start until the task ends, so two
 * runs do not work on the same dumps. Deletion comes last, which leaves an interrupted run's dumps
 * in place for a later check.
 */
#include "support_report/crash_upload.h"

#include <atomic>

#include "base/log.h"
#include "cache/local_files.h"
#include "i18n/i18n.h"
#include "shell/shell.h"
#include "support_report/report_files.h"
#include "support_report/support_run.h"

namespace kestro_vadu::support_report {
namespace fs = std::filesystem;

namespace {

constexpr auto kCoreTarget = base::log::kCoreTarget;
constexpr auto kRequestTimeout = std::chrono::seconds(60);

std::atomic<bool>& upload_running() {
    static std::atomic<bool> running{false};
    return running;
}

// Clears the single-flight mark when the task (or a failed start) ends.
struct RunningMark {
    // Not copyable, because the destructor of a copy would clear the flag while the task is still
    // uploading.
    RunningMark() = default;
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;
    ~RunningMark() { upload_running().store(false); }
};

}  // namespace

void auto_send_crash_dumps(agent::Application& app) {
    if (!cache::load_settings().auto_send_crash_reports) return;
    // Asked only after the setting, since listing the dumps also creates their folder when it is
    // missing.
    auto dumps = pending_dumps();
    if (dumps.empty()) return;
    if (!cache::load_identity()) {
        base::log::info(kCoreTarget, "[CRASH] {} dump(s) pending but no identity cached — deferring until login",
                        dumps.size());
        return;
    }
    auto log = newest_log_file();
    // The exchange sets the flag and returns its old value in one step, so of two checks arriving
    // together just one sees false and goes on. A separate load and store would let both through.
    if (upload_running().exchange(true)) {
        base::log::info(kCoreTarget, "[CRASH] A crash-dump upload is already under way; not starting another");
        return;
    }
    try {
        // The task owns its lists of paths but holds the application by reference, so the
        // application must outlive it. The mark is the task's first local, so it is destroyed
        // after the upload has returned or thrown.
        app.runtime().spawn("crash-upload", [&app, dumps = std::move(dumps), log = std::move(log)](std::stop_token) {
            RunningMark mark;
            crash_upload_task(app, dumps, log);
        });
    } catch (...) {
        // When the spawn throws, no task body is there to clear the flag, and later checks would
        // be turned away until the process ends.
        upload_running().store(false);
        throw;
    }
}

void crash_upload_task(agent::Application& app, std::vector<fs::path> dumps, std::optional<fs::path> companion_log) {
    auto outcome = upload_crash_dumps(support_account(app.config()), dumps, companion_log, base::system_clock(),
                                      app.runtime().stop_token());
    if (!outcome) {
        base::log::warn(kCoreTarget, "[CRASH] Auto-send failed (will retry next launch): {}", outcome.error().text);
        return;
    }
    // Without a shell just the toast is lost; the upload and the deletions are already done.
    auto* sh = app.shell();
    if (!sh) return;
    shell::Notification n;
    n.title = std::string(i18n::t("notif.crash_sent.title"));
    n.body = i18n::tf("notif.crash_sent.body", *outcome);
    (void)sh->notify(std::move(n));  // a toast that cannot be shown is dropped
}

base::Result<std::string> upload_crash_dumps(const SupportAccount& account, const std::vector<fs::path>& dumps,
                                             const std::optional<fs::path>& companion_log, const base::Clock& clock,
                                             std::stop_token stop) {
    if (dumps.empty()) return base::Error("No dumps to send");
    // Loaded again here, because the task runs later than the check and the cached identity may
    // have gone in the meantime.
    auto identity = cache::load_identity();
    if (!identity) return base::Error("No cached identity yet — crash reports will be sent after the user logs in");
    base::log::info(kRunLogTarget, "[CRASH] Uploading {} dump(s) for user {} on platform {}", dumps.size(),
                    identity->login, identity->platform_host);

    // For login "ann" with user id "42" the folder below the platform is "ann_42".
    auto run = start_support_run(account, kRequestTimeout, identity->platform_host,
                                 identity->login + "_" + identity->user_id, "crash-", clock, std::move(stop));
    if (!run) return std::move(run).error();
    auto temp = make_run_temp_dir(kCrashTempFolder);
    if (!temp) return std::move(temp).error();

    std::vector<fs::path> sent_dumps;
    // A dump that fails does not stop the loop; it is left out of the list and so stays on disk.
    // With three dumps and the second refused, the first and third are deleted and the run still
    // counts as sent.
    for (const auto& dump : dumps)
        if (send_and_log(*run, dump, *temp, "[CRASH]")) sent_dumps.push_back(dump);
    // The log of the crash's day, whatever became of the dumps; its own
    // failures never change the run's outcome.
    if (companion_log) {
        if (auto sent = send_compressed(*run, *companion_log, *temp); sent && sent->compressed) {
            if (sent->uploaded)
                base::log::info(kRunLogTarget, "[CRASH] Uploaded companion log {}", sent->compressed_name);
            else
                base::log::warn(kRunLogTarget, "[CRASH] Log upload failed: {}", sent->uploaded.error().text);
        }
    }
    remove_dir_if_empty(*temp);

    // The dumps alone decide the result: an uploaded log with no accepted dump is still a failure.
    if (sent_dumps.empty()) return base::Error("All dump uploads failed");
    // Deleted only now, after everything else: a run cut short deletes
    // nothing, and the next one sends again.
    for (const auto& dump : sent_dumps) remove_file_quietly(dump);
    base::log::info(kRunLogTarget, "[CRASH] Crash report sent: {} dump(s) → {}", sent_dumps.size(), run->path);
    return run->path;
}

}  // namespace kestro_vadu::support_report

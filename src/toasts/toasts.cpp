#include "toasts/toasts.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "i18n/i18n.h"
#include "shell/shell.h"

namespace kestro_vadu::toasts {
namespace {

std::string sync_failed_tag(std::string_view platform_host, std::string_view file_id) {
    return fmt::format("sync-failed|{}|{}", platform_host, file_id);
}

}  // namespace

void notify_sync_failed(agent::Application& app, std::string_view platform_host, std::string_view file_id,
                        std::string_view file_name) {
    shell::Notification n;
    n.title = i18n::tf("notif.sync_failed.title", file_name);
    n.body = std::string(i18n::t("notif.sync_failed.body"));
    n.action_label = std::string(i18n::t("notif.sync_failed.action"));
    n.tag = sync_failed_tag(platform_host, file_id);
    n.persistent = true;
    try {
        std::thread([&app, n = std::move(n)]() mutable { show_sync_failed_toast(app, std::move(n)); }).detach();
    } catch (const std::system_error& e) {
        base::log::warn(base::log::kCoreTarget, "[NOTIFY] Sync-failed toast failed: {}", e.what());
    }
}

void withdraw_sync_failed(agent::Application& app, std::string_view platform_host, std::string_view file_id) {
    if (auto* sh = app.shell()) sh->withdraw_notification(sync_failed_tag(platform_host, file_id));
}

void show_sync_failed_toast(agent::Application& app, shell::Notification n) {
    auto* sh = app.shell();
    if (!sh) {
        base::log::warn(base::log::kCoreTarget, "[NOTIFY] Sync-failed toast failed: {}", "no desktop shell");
        return;
    }
    n.on_click = [&app] {
        auto* s = app.shell();
        if (s) (void)s->run_on_main_thread([&app] { app.show_panel(); });
    };
    if (auto r = sh->notify(std::move(n)); !r)
        base::log::warn(base::log::kCoreTarget, "[NOTIFY] Sync-failed toast failed: {}", r.error().text);
}

}  // namespace kestro_vadu::toasts

#include "toasts/toasts.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "i18n/i18n.h"
#include "shell/shell.h"

namespace kestro_vadu::toasts {

void notify_sync_failed(agent::Application& app, std::string_view file_name) {
    std::string title = i18n::tf("notif.sync_failed.title", file_name);
    std::string body(i18n::t("notif.sync_failed.body"));
    try {
        std::thread([&app, title = std::move(title), body = std::move(body)]() mutable {
            show_sync_failed_toast(app, std::move(title), std::move(body));
        }).detach();
    } catch (const std::system_error& e) {
        base::log::warn(base::log::kCoreTarget, "[NOTIFY] Sync-failed toast failed: {}", e.what());
    }
}

void show_sync_failed_toast(agent::Application& app, std::string title, std::string body) {
    auto* sh = app.shell();
    if (!sh) {
        base::log::warn(base::log::kCoreTarget, "[NOTIFY] Sync-failed toast failed: {}", "no desktop shell");
        return;
    }
    shell::Notification n;
    n.title = std::move(title);
    n.body = std::move(body);
    n.persistent = true;
    n.on_click = [&app] {
        auto* s = app.shell();
        if (s) (void)s->run_on_main_thread([&app] { app.show_panel(); });
    };
    if (auto r = sh->notify(std::move(n)); !r)
        base::log::warn(base::log::kCoreTarget, "[NOTIFY] Sync-failed toast failed: {}", r.error().text);
}

}  // namespace kestro_vadu::toasts

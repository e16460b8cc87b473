#include "toasts/toasts.h"

#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "shell/shell.h"

namespace kestro_vadu::toasts {
namespace {

constexpr std::string_view kSyncFailed = "Sync-failed";
constexpr std::string_view kSavedAfterFinish = "Saved-after-finish";

std::string sync_failed_tag(std::string_view platform_host, std::string_view file_id) {
    return fmt::format("sync-failed|{}|{}", platform_host, file_id);
}

std::string saved_after_finish_tag(std::string_view platform_host, std::string_view file_id) {
    return fmt::format("saved-after-finish|{}|{}", platform_host, file_id);
}

// The turn of the latest request (show or withdrawal) of each tag. A show
// checks, on the main thread right before it reaches the notification
// service, that no later request of its tag came meanwhile: a withdrawal
// handed to the main thread after that check is run after the show and
// takes it back, one handed over before it makes the show give up.
struct Turns {
    std::uint64_t last = 0;
    std::map<std::string, std::uint64_t, std::less<>> latest;
};

base::Guarded<Turns>& turns() {
    static base::Guarded<Turns> t;
    return t;
}

std::uint64_t take_turn(const std::string& tag) {
    return turns().with([&](Turns& t) { return t.latest[tag] = ++t.last; });
}

bool still_latest(const std::string& tag, std::uint64_t turn) {
    return turns().with([&](Turns& t) {
        auto it = t.latest.find(tag);
        return it != t.latest.end() && it->second == turn;
    });
}

void show_now(agent::Application& app, shell::Notification n, std::string_view kind) {
    auto* sh = app.shell();
    if (!sh) {
        base::log::warn(base::log::kCoreTarget, "[NOTIFY] {} toast failed: {}", kind, "no desktop shell");
        return;
    }
    if (auto r = sh->notify(std::move(n)); !r)
        base::log::warn(base::log::kCoreTarget, "[NOTIFY] {} toast failed: {}", kind, r.error().text);
}

void show_in_turn(agent::Application& app, shell::Notification n, std::string_view kind) {
    const std::uint64_t turn = take_turn(n.tag);
    auto* sh = app.shell();
    if (!sh) return show_now(app, std::move(n), kind);
    const bool handed = sh->run_on_main_thread([&app, n = std::move(n), kind, turn]() mutable {
        if (still_latest(n.tag, turn)) show_now(app, std::move(n), kind);
    });
    if (!handed) base::log::warn(base::log::kCoreTarget, "[NOTIFY] {} toast failed: {}", kind, "the shell has ended");
}

void withdraw_in_turn(agent::Application& app, const std::string& tag) {
    (void)take_turn(tag);
    if (auto* sh = app.shell()) sh->withdraw_notification(tag);
}

// Clicking shows the panel; the shell runs the click on its main thread.
void show_panel_on_click(agent::Application& app, shell::Notification& n) {
    n.on_click = [&app] { app.show_panel(); };
}

struct ToastTexts {
    std::string_view title, body, action;  // message keys
};
constexpr ToastTexts kSyncFailedTexts{"notif.sync_failed.title", "notif.sync_failed.body", "notif.sync_failed.action"};
constexpr ToastTexts kSavedAfterFinishTexts{"notif.saved_after_finish.title", "notif.saved_after_finish.body",
                                            "notif.saved_after_finish.action"};

// A toast about one file, in the current language; it stays until the user
// dismisses it.
shell::Notification file_toast(const ToastTexts& texts, std::string_view file_name, std::string tag) {
    shell::Notification n;
    n.title = i18n::tf(texts.title, file_name);
    n.body = std::string(i18n::t(texts.body));
    n.action_label = std::string(i18n::t(texts.action));
    n.tag = std::move(tag);
    n.persistent = true;
    return n;
}

}  // namespace

void notify_sync_failed(agent::Application& app, std::string_view platform_host, std::string_view file_id,
                        std::string_view file_name) {
    shell::Notification n = file_toast(kSyncFailedTexts, file_name, sync_failed_tag(platform_host, file_id));
    show_panel_on_click(app, n);
    show_in_turn(app, std::move(n), kSyncFailed);
}

void withdraw_sync_failed(agent::Application& app, std::string_view platform_host, std::string_view file_id) {
    withdraw_in_turn(app, sync_failed_tag(platform_host, file_id));
}

void show_sync_failed_toast(agent::Application& app, shell::Notification n) {
    show_panel_on_click(app, n);
    show_now(app, std::move(n), kSyncFailed);
}

void notify_saved_after_finish(agent::Application& app, std::string_view platform_host, std::string_view file_id,
                               std::string_view file_name, std::function<void()> open_again) {
    shell::Notification n =
        file_toast(kSavedAfterFinishTexts, file_name, saved_after_finish_tag(platform_host, file_id));
    n.on_click = [&app, open_again = std::move(open_again)] {
        app.show_panel();
        if (open_again) open_again();
    };
    show_in_turn(app, std::move(n), kSavedAfterFinish);
}

void withdraw_saved_after_finish(agent::Application& app, std::string_view platform_host, std::string_view file_id) {
    withdraw_in_turn(app, saved_after_finish_tag(platform_host, file_id));
}

}  // namespace kestro_vadu::toasts

#include "toasts/toasts.h"

#include <gtest/gtest.h>

#include "agent/flags.h"
#include "app/shell_test_app.h"
#include "i18n/i18n.h"
#include "support/log_capture.h"

namespace kestro_vadu::toasts {
namespace {
using testing::LogCapture;
using testing::ShellTestApp;

TEST(SyncFailedToast, titles_the_file_in_the_current_language_and_stays_until_dismissed) {
    ShellTestApp app;
    i18n::set_current_language("fr");
    notify_sync_failed(app, "Rapport.docx");
    ASSERT_TRUE(app.fake.wait_notifications(1));
    auto n = app.fake.notifications()[0];
    EXPECT_EQ(n.title, "Impossible d'enregistrer « Rapport.docx »");
    EXPECT_EQ(n.body, "Vos modifications sont conservées sur votre ordinateur. Ouvrez Kestro Vadu pour réessayer.");
    EXPECT_TRUE(n.persistent);

    i18n::set_current_language("en");
    notify_sync_failed(app, "a{}b.txt");
    ASSERT_TRUE(app.fake.wait_notifications(2));
    EXPECT_EQ(app.fake.notifications()[1].title, "Could not save \"a{}b.txt\"");
}

TEST(SyncFailedToast, a_click_shows_the_panel_from_the_main_thread) {
    ShellTestApp app;
    app.fake.set_work_area(shell::Rect{0, 0, 1920, 1040});
    agent::pairing_mode().store(true);
    notify_sync_failed(app, "x.txt");
    ASSERT_TRUE(app.fake.wait_notifications(1));
    app.fake.click_notification(0);
    app.fake.drain();
    auto shows = app.fake.calls_named("show");
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0].thread, app.fake.main_thread_id());
    EXPECT_TRUE(app.fake.window("main").visible);
    agent::pairing_mode().store(false);
}

TEST(SyncFailedToast, a_notification_service_failure_is_a_warning) {
    ShellTestApp app;
    LogCapture log;
    app.fake.set_notify_error("org.freedesktop.DBus.Error.ServiceUnknown");
    show_sync_failed_toast(app, "t", "b");
    EXPECT_TRUE(
        log.contains("WARN kestro_vadu_lib] [NOTIFY] Sync-failed toast failed: "
                     "org.freedesktop.DBus.Error.ServiceUnknown"));
}

}  // namespace
}  // namespace kestro_vadu::toasts

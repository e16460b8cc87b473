/*
 * Drives the toasts for a failed sync and for a save made after its session ended, using a fake
 * shell that records what reaches the desktop. A toast belongs to a kind, a platform and a file
 * id: a later sync failure of the same file replaces the earlier one, and a withdrawal takes down
 * only its own. Toasts arrive asynchronously after a notify call, so tests wait for a total before
 * reading the list. That total goes on counting replaced toasts, whereas notifications_on_screen()
 * leaves out those replaced or withdrawn.
 */
#include "toasts/toasts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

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
    notify_sync_failed(app, "p.example", "7", "Rapport.docx");
    ASSERT_TRUE(app.fake.wait_notifications(1));
    auto n = app.fake.notifications()[0];
    EXPECT_EQ(n.title, "Impossible d'enregistrer « Rapport.docx »");
    EXPECT_EQ(n.body, "Vos modifications sont conservées sur votre ordinateur. Ouvrez Kestro Vadu pour réessayer.");
    EXPECT_EQ(n.action_label, "Ouvrir");
    EXPECT_TRUE(n.persistent);

    i18n::set_current_language("en");
    // The braces in this name look like a format placeholder; they must come through untouched,
    // not be filled in or swallowed.
    notify_sync_failed(app, "p.example", "8", "a{}b.txt");
    ASSERT_TRUE(app.fake.wait_notifications(2));
    EXPECT_EQ(app.fake.notifications()[1].title, "Could not save \"a{}b.txt\"");
    EXPECT_EQ(app.fake.notifications()[1].action_label, "Open");
}

TEST(SyncFailedToast, a_click_shows_the_panel_from_the_main_thread) {
    ShellTestApp app;
    app.fake.set_work_area(shell::Rect{0, 0, 1920, 1040});
    // This flag outlives the test's application, so it is set back at the end to keep it from
    // reaching later tests.
    agent::pairing_mode().store(true);
    notify_sync_failed(app, "p.example", "1", "x.txt");
    ASSERT_TRUE(app.fake.wait_notifications(1));
    app.fake.click_notification(0);
    // Work queued by the click has to run before the calls are read, because the window is shown
    // from the main thread and not from within the click itself.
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
    // This calls the showing step directly, so the warning is already in the log when it returns
    // and no wait is needed.
    show_sync_failed_toast(app, shell::Notification{"t", "b", true, {}, "Open", "x"});
    EXPECT_TRUE(
        log.contains("WARN kestro_vadu_lib] [NOTIFY] Sync-failed toast failed: "
                     "org.freedesktop.DBus.Error.ServiceUnknown"));
}

TEST(SyncFailedToast, one_per_file_of_a_platform_until_that_file_is_saved) {
    ShellTestApp app;
    const auto titles_on_screen = [&app] {
        std::vector<std::string> out;
        for (const auto& n : app.fake.notifications_on_screen()) out.push_back(n.title);
        return out;
    };
    notify_sync_failed(app, "a.example", "7", "A.docx");
    ASSERT_TRUE(app.fake.wait_notifications(1));
    notify_sync_failed(app, "b.example", "7", "B.docx");  // the same id on another platform
    ASSERT_TRUE(app.fake.wait_notifications(2));
    notify_sync_failed(app, "a.example", "7", "A2.docx");  // a later failure of the first file
    ASSERT_TRUE(app.fake.wait_notifications(3));
    // Three toasts were shown but two remain: A2 took the place of A and, being the newest, comes
    // after B.
    EXPECT_EQ(titles_on_screen(),
              (std::vector<std::string>{"Could not save \"B.docx\"", "Could not save \"A2.docx\""}));

    // Neither of these matches a toast in full: the first has the right platform with another id,
    // the second the right id with another platform. Both must leave the screen as it is.
    withdraw_sync_failed(app, "a.example", "8");
    withdraw_sync_failed(app, "c.example", "7");
    EXPECT_EQ(titles_on_screen().size(), 2u);
    withdraw_sync_failed(app, "a.example", "7");
    EXPECT_EQ(titles_on_screen(), std::vector<std::string>{"Could not save \"B.docx\""});
}

// The toast asked for just before the file's next save reached the server
// comes to the notification service after that save withdrew it (its way
// there is slower than the withdrawal's): it must not stay on screen, while
// a toast asked for after the withdrawal shows.
TEST(SyncFailedToast, a_toast_that_comes_after_its_withdrawal_does_not_stay_and_a_later_one_shows) {
    ShellTestApp app;
    app.fake.hold_notifications();
    notify_sync_failed(app, "p.example", "7", "A.docx");
    // Waiting here makes sure the toast is already on its way and held up before the withdrawal
    // runs; otherwise the withdrawal might simply come first and the late arrival would go
    // untested.
    ASSERT_TRUE(app.fake.wait_notification_held());
    withdraw_sync_failed(app, "p.example", "7");
    app.fake.release_notifications();
    (void)app.fake.wait_notifications(1, std::chrono::seconds(1));
    EXPECT_TRUE(app.fake.notifications_on_screen().empty());

    // The late toast may have been dropped before it was shown, or shown and then taken down. Both
    // are accepted, so the next wait counts from the present total instead of a fixed number.
    const std::size_t shown = app.fake.notifications().size();
    notify_sync_failed(app, "p.example", "7", "A.docx");
    ASSERT_TRUE(app.fake.wait_notifications(shown + 1));
    ASSERT_EQ(app.fake.notifications_on_screen().size(), 1u);
    EXPECT_EQ(app.fake.notifications_on_screen()[0].title, "Could not save \"A.docx\"");
}

TEST(SavedAfterFinishToast, names_the_file_in_the_users_language_and_its_click_opens_it_again) {
    ShellTestApp app;
    i18n::set_current_language("fr");
    std::atomic<int> opened{0};
    notify_saved_after_finish(app, "p.example", "7", "Rapport.odt", [&] { ++opened; });
    ASSERT_TRUE(app.fake.wait_notifications(1));
    const auto n = app.fake.notifications()[0];
    EXPECT_EQ(n.title, "« Rapport.odt » a été enregistré après la fin de sa session");
    EXPECT_EQ(n.body,
              "Cet enregistrement n'est que sur votre ordinateur : le serveur ne l'a pas et le fichier n'est plus "
              "verrouillé pour les autres. Rouvrez le fichier pour l'envoyer.");
    EXPECT_EQ(n.action_label, "Rouvrir");
    EXPECT_TRUE(n.persistent);
    // One click does two things: it runs the callback passed in and asks for the panel.
    app.fake.click_notification(0);
    EXPECT_EQ(opened.load(), 1);
    EXPECT_EQ(app.panel_requests.load(), 1);

    // Its own kind: a sync failure of the same file neither replaces it nor
    // takes it back.
    i18n::set_current_language("en");
    notify_sync_failed(app, "p.example", "7", "Rapport.odt");
    ASSERT_TRUE(app.fake.wait_notifications(2));
    withdraw_sync_failed(app, "p.example", "7");
    // Two toasts were shown for the same platform and id. Withdrawing the sync failure leaves the
    // other one up, and only its own withdrawal clears the screen.
    ASSERT_EQ(app.fake.notifications_on_screen().size(), 1u);
    withdraw_saved_after_finish(app, "p.example", "7");
    EXPECT_TRUE(app.fake.notifications_on_screen().empty());
}

}  // namespace
}  // namespace kestro_vadu::toasts

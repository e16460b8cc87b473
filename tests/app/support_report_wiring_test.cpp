#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "app/tray.h"
#include "i18n/i18n.h"
#include "shell_test_app.h"
#include "support/temp_dir.h"

namespace kestro_vadu::app {
namespace {

using testing::ShellTestApp;

// With nothing in the data folder a report ends before any request, which
// shows that both triggers reach it without a support server.
TEST(SupportReportWiring, the_command_and_the_tray_item_run_a_report) {
    testing::TempHome home;
    ShellTestApp app;
    i18n::set_current_language("en");

    app.fake.set_options([&] {
        shell::ShellOptions o;
        o.on_command = [&app](shell::Command c) { return dispatch_command(app, std::move(c)); };
        return o;
    }());
    auto answer = app.fake.invoke("send_support_report", nlohmann::json::object());
    ASSERT_TRUE(answer.ok.has_value());
    EXPECT_FALSE(*answer.ok);
    EXPECT_EQ(answer.value, nlohmann::ordered_json("No files to report"));
    EXPECT_TRUE(app.fake.notifications().empty()) << "the command shows no toast";

    app.fake.on_main([&] { on_tray_menu_event(app, "send_report"); });
    ASSERT_TRUE(app.fake.wait_notifications(1));
    EXPECT_EQ(app.fake.notifications()[0].title, "Kestro Vadu — Report failed");
    EXPECT_EQ(app.fake.notifications()[0].body, "Could not send the report: No files to report");
}

}  // namespace
}  // namespace kestro_vadu::app

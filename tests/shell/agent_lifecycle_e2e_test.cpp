// The real agent's life on a desktop: ended by the session's signals, a tray
// host that comes late, and the policy its pages run under.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 60s;  // sanitizer builds start WebKit slowly
constexpr auto kBare = DesktopSession::Bus::Bare;

TEST(AgentLifecycle, logout_and_kill_signals_end_the_agent_as_quit_does) {
    const struct {
        int number;
        const char* name;
    } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& s : signals) {
        SCOPED_TRACE(s.name);
        DesktopSession desk(kBare);
        Child agent = desk.start_agent();
        ASSERT_TRUE(desk.wait_for_log("[PAIRING]", kStart)) << desk.log_text();
        const fs::path socket = desk.root() / "run" / "kestro-vadu" / "instance.sock";
        ASSERT_TRUE(fs::exists(socket));

        ASSERT_EQ(::kill(agent.pid(), s.number), 0);
        auto code = agent.wait_exit(20s);
        ASSERT_TRUE(code) << "the agent did not end\n" << desk.log_text();
        EXPECT_EQ(*code, 0);
        EXPECT_EQ(desk.log_count(std::string("[SHUTDOWN] ") + s.name + " received — quitting as on Quit"), 1u)
            << desk.log_text();
        EXPECT_EQ(desk.log_count("[SHUTDOWN] Kestro Vadu stopped (exit code 0)"), 1u) << desk.log_text();
        EXPECT_FALSE(fs::exists(socket));
    }
}

// A local user who made the data folder first could read the user's files
// there and swap the working copies the agent uploads: the agent does not
// start, says which folder and why, and leaves nothing there.
TEST(AgentLifecycle, a_data_folder_of_another_user_stops_the_start_and_is_left_untouched) {
    DesktopSession desk(kBare);
    if (!hand_to_another_user(desk.data_folder())) GTEST_SKIP() << "cannot give a folder away here";
    Child agent = desk.start_agent();
    auto code = agent.wait_exit(kStart);
    const std::string said = read_file(desk.agent_output(1));
    ASSERT_TRUE(code) << "the agent went on\n" << said;
    EXPECT_EQ(*code, 101);
    EXPECT_NE(said.find("[STARTUP] Cannot use the data folder: " + desk.data_folder().string() +
                        " is not a folder of this user — not starting"),
              std::string::npos)
        << said;
    EXPECT_TRUE(fs::is_empty(desk.data_folder()));
}

TEST(AgentLifecycle, a_tray_host_that_starts_after_the_agent_gets_the_icon) {
    const struct {
        bool xembed_first;
        const char* first_line;
    } cases[] = {
        {false, "[TRAY] No tray host"},                                 // the login race
        {true, "[TRAY] Tray icon shown in the display's system tray"},  // a panel restart into another kind
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first_line);
        DesktopSession desk(kBare);
        if (c.xembed_first) desk.own_xembed_tray();
        Child agent = desk.start_agent();
        ASSERT_TRUE(desk.wait_for_log(c.first_line, kStart)) << desk.log_text();
        ASSERT_TRUE(desk.wait_for_log("[PAIRING]", kStart)) << desk.log_text();

        desk.start_watcher();
        auto item = desk.watcher()->wait_for_item(20s);
        ASSERT_TRUE(item) << desk.log_text();
        EXPECT_TRUE(desk.wait_for_log("[TRAY] Tray icon registered with the StatusNotifierWatcher", 10s))
            << desk.log_text();
        EXPECT_EQ(desk.log_count("[TRAY] A StatusNotifierWatcher appeared — the tray icon moves to it"), 1u);
        EXPECT_TRUE(agent.running());
    }
}

TEST(AgentLifecycle, pages_run_under_the_content_security_policy) {
    // The policy travels as a header of the asset scheme's pages: without it
    // a page could evaluate any text as code.
    DesktopSession desk(kBare);
    const fs::path script = desk.root() / "policy-probe.js";
    std::ofstream(script) << R"JS(
(async () => {
  const k = window.__KV_INTERNALS__;
  if (k.currentWindowLabel !== 'main') return;
  let outcome;
  try { outcome = 'eval ran ' + window['ev' + 'al']('6 * 7'); } catch (e) { outcome = 'eval refused ' + e.name; }
  await k.invoke('log_ui', { level: 'warn', message: 'policy-probe ' + outcome });
})();
)JS";
    Child agent = desk.start_agent({}, {"KESTRO_VADU_TEST_PAGE_SCRIPT=" + script.string()});
    ASSERT_TRUE(desk.wait_for_log("policy-probe ", kStart)) << desk.log_text();
    EXPECT_EQ(desk.log_count("policy-probe eval refused EvalError"), 1u) << desk.log_text();
}

}  // namespace
}  // namespace kestro_vadu::testing

// The X11 window listing against a real X server: without a window manager,
// under openbox, and after openbox died leaving its check window's id on
// the root.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/windows.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"
#include "watcher/close_detector.h"

namespace kestro_vadu::watcher {
namespace {

namespace kt = kestro_vadu::testing;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

std::optional<platform::TopWindow> listed(const std::string& text) {
    // A listing serves calls for 500 ms; wait it out.
    std::this_thread::sleep_for(600ms);
    return find_window_by_title(platform::system_window_list()->visible_windows(), text);
}

TEST(X11Windows, TitledWindowsAreFoundWithTheirProcessWithAndWithoutAWindowManager) {
    kt::DesktopSession desktop(kt::DesktopSession::Bus::Bare);
    ::setenv("DISPLAY", desktop.display().c_str(), 1);
    const std::vector<std::string> env = {"DISPLAY=" + desktop.display(), "HOME=" + desktop.root().string(),
                                          "PATH=/usr/bin:/bin"};
    const auto out = desktop.root() / "window.log";
    kt::Child window = kt::spawn({KV_TEST_WINDOW, "Rapport été.odt — Test Editor"}, env, out);
    ASSERT_TRUE(wait_until([&] { return kt::read_file(out).find("ready") != std::string::npos; }, 10s));

    auto found = listed("RAPPORT ÉTÉ.ODT");
    ASSERT_TRUE(found) << "no window manager";
    EXPECT_EQ(found->title, "Rapport été.odt — Test Editor");
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(window.pid()));

    kt::Child wm = kt::spawn({"openbox", "--sm-disable"}, env, desktop.root() / "openbox.log");
    ASSERT_TRUE(
        wait_until([&] { return desktop.run("xprop -root _NET_CLIENT_LIST").find("0x") != std::string::npos; }, 10s));
    found = listed("rapport été.odt");
    ASSERT_TRUE(found) << "under openbox";
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(window.pid()));

    // Killed, openbox leaves the id of its destroyed check window on the
    // root: reading it fails with BadWindow, which must not end this process.
    ::kill(wm.pid(), SIGKILL);
    wm.wait_exit(5s);
    ASSERT_NE(desktop.run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return listed("rapport été.odt").has_value(); }, 5s)) << "after openbox died";

    window.stop();
    EXPECT_FALSE(listed("rapport été.odt"));
    ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace kestro_vadu::watcher

/*
 * Checks what window events do to the panel, the window named "main", and to the instants the tray
 * click code reads. Events go straight into on_window_event with a fake shell and a fake clock;
 * the results show in the window's state, the focus flag and the last blur time. The pairing and
 * focus flags are global, so the event tests set both before sending anything.
 */
#include "app/window_events.h"

#include <gtest/gtest.h>

#include "agent/flags.h"
#include "support/fake_clock.h"
#include "support/fake_shell.h"

namespace kestro_vadu::app {
namespace {
using namespace std::chrono_literals;
using shell::WindowEventKind;
using testing::FakeClock;
using testing::FakeShell;

TEST(UiInstants, start_in_the_past_so_the_first_click_is_free) {
    FakeClock clock;
    auto i = make_ui_instants(clock);
    // These distances are far beyond the 250 ms and 300 ms limits that tray clicks are held to.
    EXPECT_EQ(clock.steady_now() - i.last_blur->with([](auto& t) { return t; }), 10s);
    EXPECT_EQ(clock.steady_now() - i.last_tray_click->with([](auto& t) { return t; }), 60s);
}

TEST(PanelWindowEvents, close_hides_focus_pins_and_blur_hides_outside_pairing) {
    FakeClock clock;
    FakeShell sh;
    auto instants = make_ui_instants(clock);
    FakeShell::Window shown;
    shown.visible = true;
    sh.set_window("main", shown);
    agent::pairing_mode().store(false);
    // Cleared first so that the true seen after the Focused event can only come from that event.
    agent::panel_focused().store(false);

    EXPECT_TRUE(on_window_event(sh, "main", WindowEventKind::CloseRequested, instants.last_blur, clock));
    EXPECT_FALSE(sh.window("main").visible);

    // The close request hid the window, so it is made visible again for the focus steps.
    sh.set_window("main", shown);
    EXPECT_FALSE(on_window_event(sh, "main", WindowEventKind::Focused, instants.last_blur, clock));
    EXPECT_TRUE(agent::panel_focused().load());
    EXPECT_TRUE(sh.window("main").always_on_top);

    // In pairing mode a focus loss changes nothing.
    agent::pairing_mode().store(true);
    on_window_event(sh, "main", WindowEventKind::Unfocused, instants.last_blur, clock);
    EXPECT_TRUE(sh.window("main").visible);
    // The clock has not moved yet, so exactly 10 s means the blur instant still has its starting
    // value and a later tray click is not taken for a toggle-off.
    EXPECT_EQ(clock.steady_now() - instants.last_blur->with([](auto& t) { return t; }), 10s);

    agent::pairing_mode().store(false);
    // Moves time on so that a fresh blur instant differs clearly from the old one, which would now
    // lie 15 s back.
    clock.advance(5s);
    on_window_event(sh, "main", WindowEventKind::Unfocused, instants.last_blur, clock);
    EXPECT_FALSE(sh.window("main").visible);
    EXPECT_EQ(instants.last_blur->with([](auto& t) { return t; }), clock.steady_now());
}

TEST(PanelWindowEvents, other_windows_and_other_events_change_nothing) {
    FakeClock clock;
    FakeShell sh;
    auto instants = make_ui_instants(clock);
    FakeShell::Window shown;
    shown.visible = true;
    sh.add_window("conflict", shown);
    sh.set_window("main", shown);
    agent::pairing_mode().store(false);
    agent::panel_focused().store(false);
    for (auto kind : {WindowEventKind::CloseRequested, WindowEventKind::Focused, WindowEventKind::Unfocused})
        EXPECT_FALSE(on_window_event(sh, "conflict", kind, instants.last_blur, clock));
    EXPECT_FALSE(on_window_event(sh, "main", WindowEventKind::Other, instants.last_blur, clock));
    EXPECT_FALSE(agent::panel_focused().load());
    EXPECT_TRUE(sh.window("conflict").visible);
    EXPECT_TRUE(sh.window("main").visible);
    // Placing windows with add_window and set_window does not count as a call, so an empty list
    // means the handler never touched the shell.
    EXPECT_TRUE(sh.calls().empty());
}

}  // namespace
}  // namespace kestro_vadu::app

/*
 * Checks where the panel goes on screen and which window operations bring it up. The geometry
 * functions run over tables of areas and sizes, while the area search, the show sequence and the
 * un-pinning run against a FakeShell that records calls and holds window state. Showing the panel
 * also starts delayed work on the app's runtime, so some tests sleep before they look. The agent
 * flags are shared by the tests of one process, so tests set them before the call and clear
 * pairing mode afterwards.
 */
#include "app/panel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/flags.h"
#include "shell_test_app.h"
#include "support/log_capture.h"

namespace kestro_vadu::app {
namespace {
using shell::Monitor;
using shell::PhysicalPosition;
using shell::PhysicalSize;
using shell::Rect;
using testing::FakeShell;
using testing::LogCapture;
constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
constexpr auto kMin = std::numeric_limits<std::int32_t>::min();

// The size is 360 x 500 times the scale, rounded, then cut to the area's width and to its height
// less 8. The position is the bottom-right corner minus that size, so the free 8 pixels are at the
// top. At scale 1.5 the size is 540 x 750, and 1920 - 540 = 1380, 1040 - 750 = 290.
TEST(PanelPlacement, fits_the_scaled_panel_into_the_bottom_right_corner) {
    struct Case {
        PanelArea area;
        PanelPlacement expected;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1040, 1.0}, {{1560, 540}, {360, 500}}},
        {{0, 0, 1920, 1040, 1.5}, {{1380, 290}, {540, 750}}},
        {{0, 0, 2560, 1400, 2.0}, {{1840, 400}, {720, 1000}}},
        // narrower than the panel: the whole width, left edge on the area's
        {{100, 0, 400, 1040, 1.0}, {{100, 540}, {300, 500}}},
        // 500 high: 8 pixels are kept free, so 492
        {{0, 0, 1920, 500, 1.0}, {{1560, 8}, {360, 492}}},
        // 8 high or less: no height at all
        {{0, 0, 1920, 8, 1.0}, {{1560, 8}, {360, 0}}},
        {{0, 100, 1920, 105, 1.0}, {{1560, 105}, {360, 0}}},
        // inverted area: no width
        {{500, 0, 400, 1040, 1.0}, {{400, 540}, {0, 500}}},
        // a monitor left of the primary one
        {{-1280, 0, 0, 1024, 1.0}, {{-360, 524}, {360, 500}}},
        // 360 x 1.25 = 450, 500 x 1.25 = 625
        {{0, 0, 1920, 1040, 1.25}, {{1470, 415}, {450, 625}}},
        // 500 x 1.125 = 562.5 goes to 563 (half away from zero)
        {{0, 0, 1920, 1040, 1.125}, {{1515, 477}, {405, 563}}},
        // NaN scale: nothing to show
        {{0, 0, 1920, 1040, std::nan("")}, {{1920, 1040}, {0, 0}}},
        // a huge scale saturates and the area bounds it
        {{0, 0, 1920, 1040, 1e12}, {{0, 8}, {1920, 1032}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.area.left << "," << c.area.top << "," << c.area.right << ","
                                          << c.area.bottom << " @" << c.area.scale_factor);
        EXPECT_EQ(place_panel(c.area), c.expected);
    }
}

// A plain cast to int32 truncates, and is undefined for NaN or values out of range. 2.5 giving 3
// tells this rounding from half-to-even, which would give 2.
TEST(PanelPlacement, rounding_goes_half_away_from_zero_and_saturates) {
    struct Case {
        double in;
        std::int32_t out;
    };
    const Case cases[] = {{0.5, 1},
                          {1.5, 2},
                          {2.5, 3},
                          {-0.5, -1},
                          {-2.5, -3},
                          {2.4999, 2},
                          {540.0, 540},
                          {3e9, kMax},
                          {-3e9, kMin},
                          {std::nan(""), 0},
                          {INFINITY, kMax},
                          {-INFINITY, kMin},
                          {2147483647.4, kMax}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(round_saturated(c.in), c.out);
    }
}

// The limits are the area's width and its height less 8, each at least 1, whereas place_panel goes
// down to 0. A size within them gives nullopt, meaning no resize. For 360 x 1200 in a height of
// 1040 the limit is 1032, so the top edge lands at 1040 - 1032 = 8.
TEST(PanelAnchor, shrinks_only_what_is_too_large_then_moves_into_the_corner) {
    struct Case {
        PanelArea area;
        PhysicalSize current;
        AnchorMove expected;
    };
    const PanelArea fhd{0, 0, 1920, 1040, 1.0};
    const Case cases[] = {
        {fhd, {360, 500}, {std::nullopt, {1560, 540}}},
        {fhd, {360, 1200}, {PhysicalSize{360, 1032}, {1560, 8}}},
        {fhd, {2000, 500}, {PhysicalSize{1920, 500}, {0, 540}}},
        // tiny areas allow one pixel
        {{0, 0, 1, 8, 1.0}, {360, 500}, {PhysicalSize{1, 1}, {0, 7}}},
        {{0, 0, 1920, 9, 1.0}, {360, 500}, {PhysicalSize{360, 1}, {1560, 8}}},
        {{0, 0, 1920, 10, 1.0}, {360, 1}, {std::nullopt, {1560, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.current.width << "x" << c.current.height);
        EXPECT_EQ(anchor_move(c.area, c.current), c.expected);
    }
}

TEST(PanelArea, work_area_first_then_the_monitor_at_the_origin_then_none) {
    FakeShell sh;
    // This monitor ends at x = 0, and that edge does not count as part of it, so it does not hold
    // the origin.
    const Monitor left{{-1280, 0}, {1280, 1024}, 1.0};
    const Monitor primary{{0, 0}, {2880, 1800}, 1.5};

    // The work area with the scale of the monitor that holds (0, 0).
    sh.set_work_area(Rect{0, 0, 2880, 1760});
    // The primary monitor is second in the list, so a scale of 1.5 shows that the match is by
    // position, not by order.
    sh.set_monitors(std::vector<Monitor>{left, primary});
    EXPECT_EQ(find_panel_area(sh, "main"), (PanelArea{0, 0, 2880, 1760, 1.5}));

    // No monitor holds (0, 0): the window's own scale, else 1.0.
    sh.set_monitors(std::vector<Monitor>{left});
    auto w = sh.window("main");
    w.scale = 2.0;
    sh.set_window("main", w);
    EXPECT_EQ(find_panel_area(sh, "main"), (PanelArea{0, 0, 2880, 1760, 2.0}));
    w.queries_fail = true;
    sh.set_window("main", w);
    EXPECT_EQ(find_panel_area(sh, "main"), (PanelArea{0, 0, 2880, 1760, 1.0}));

    // No work area: the whole monitor at (0, 0), taskbar included, else the
    // first monitor.
    sh.set_work_area(std::nullopt);
    sh.set_monitors(std::vector<Monitor>{left, primary});
    EXPECT_EQ(find_panel_area(sh, "main"), (PanelArea{0, 0, 2880, 1800, 1.5}));
    sh.set_monitors(std::vector<Monitor>{left});
    // Position and size become edges: the right edge is -1280 + 1280 = 0.
    EXPECT_EQ(find_panel_area(sh, "main"), (PanelArea{-1280, 0, 0, 1024, 1.0}));
    sh.set_monitors(std::vector<Monitor>{});
    EXPECT_EQ(find_panel_area(sh, "main"), std::nullopt);
    sh.set_monitors(std::nullopt);
    EXPECT_EQ(find_panel_area(sh, "main"), std::nullopt);
}

// Turns the recorded calls for the main window into strings such as "set_size [540,750]", or the
// bare name when the arguments are null. Order is kept, so a comparison also checks the sequence.
std::vector<std::string> window_ops(const FakeShell& sh) {
    std::vector<std::string> ops;
    for (const auto& c : sh.calls())
        if (c.target == "main") ops.push_back(c.op + (c.args.is_null() ? "" : " " + c.args.dump()));
    return ops;
}

TEST(ShowPanel, places_shows_anchors_pins_and_focuses_in_order) {
    testing::ShellTestApp app;
    auto& sh = app.fake;
    sh.set_work_area(Rect{0, 0, 1920, 1040});
    sh.set_monitors(std::vector<Monitor>{{{0, 0}, {1920, 1080}, 1.5}});
    // Set to true first, so that false afterwards shows that show_panel cleared it.
    agent::panel_focused().store(true);
    agent::pairing_mode().store(true);  // keep the un-pin task quiet
    show_panel(sh, app.runtime(), "main");
    EXPECT_FALSE(agent::panel_focused().load());
    // The position is set before the window is shown, and again from the outer size read once it
    // is up. 540 x 750 fits the area, so the second pass resizes nothing. The y of 290 comes from
    // the work area's 1040, not the monitor's 1080.
    const std::vector<std::string> expected = {
        "set_position [1380,290]", "set_size [540,750]",     "show",      "unminimize", "outer_size",
        "set_position [1380,290]", "set_always_on_top true", "set_focus",
    };
    EXPECT_EQ(window_ops(sh), expected);
    const auto w = sh.window("main");
    EXPECT_TRUE(w.visible);
    EXPECT_TRUE(w.always_on_top);
    agent::pairing_mode().store(false);
}

TEST(ShowPanel, without_any_monitor_information_it_shows_in_place_and_never_reanchors) {
    testing::ShellTestApp app;
    auto& sh = app.fake;
    sh.set_work_area(std::nullopt);
    sh.set_monitors(std::nullopt);
    agent::pairing_mode().store(true);
    show_panel(sh, app.runtime(), "main");
    // Longer than the 120 ms to the first re-anchoring, so a wrongly scheduled one would show up
    // in the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const std::vector<std::string> expected = {"show", "unminimize", "set_always_on_top true", "set_focus"};
    EXPECT_EQ(window_ops(sh), expected);
    agent::pairing_mode().store(false);
}

TEST(ShowPanel, a_window_that_grew_is_shrunk_back_by_the_next_reanchoring) {
    testing::ShellTestApp app;
    auto& sh = app.fake;
    sh.set_work_area(Rect{0, 0, 1920, 1040});
    sh.set_monitors(std::vector<Monitor>{{{0, 0}, {1920, 1080}, 1.0}});
    agent::pairing_mode().store(true);
    show_panel(sh, app.runtime(), "main");
    auto w = sh.window("main");
    // Taller than the limit of 1040 - 8 = 1032, while the width still fits and has to stay.
    w.size = {360, 1500};
    sh.set_window("main", w);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // first re-anchoring at 120 ms
    EXPECT_EQ(sh.window("main").size, (PhysicalSize{360, 1032}));
    EXPECT_EQ(sh.window("main").position, (PhysicalPosition{1560, 8}));
    agent::pairing_mode().store(false);
}

struct UnpinCase {
    const char* name;
    bool pairing;
    // The value of agent::panel_focused(), separate from has_focus, which is the window's own
    // state.
    bool focused_flag;
    bool visible;
    bool has_focus;
    bool queries_fail;
    bool expect_unpinned;
};

// The first row is the one that un-pins. The later ones each break a condition, and the panel then
// stays on top; a failed query counts as such a break.
TEST(UnpinPanel, only_a_visible_never_focused_panel_outside_pairing_is_taken_off_the_top) {
    const UnpinCase cases[] = {
        {"shown, never focused", false, false, true, false, false, true},
        {"user clicked into it", false, true, true, true, false, false},
        {"pairing view open", true, false, true, false, false, false},
        {"hidden again", false, false, false, false, false, false},
        {"query fails", false, false, true, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShell sh;
        LogCapture log;
        FakeShell::Window w;
        w.visible = c.visible;
        w.focused = c.has_focus;
        w.always_on_top = true;
        w.queries_fail = c.queries_fail;
        sh.set_window("main", w);
        agent::pairing_mode().store(c.pairing);
        agent::panel_focused().store(c.focused_flag);
        // No stop is requested on this source, so the task runs its course. It is called directly,
        // not through the runtime, so its effect can be checked as soon as it returns.
        std::stop_source never;
        unpin_panel_task(sh, "main", never.get_token());
        EXPECT_EQ(!sh.window("main").always_on_top, c.expect_unpinned);
        EXPECT_EQ(log.contains("[WINDOW] Un-pinning panel — shown but never focused, no blur will arrive"),
                  c.expect_unpinned);
    }
    agent::pairing_mode().store(false);
    agent::panel_focused().store(false);
}

TEST(ShowPanelOnMainThread, does_nothing_without_the_main_window) {
    testing::ShellTestApp app;
    app.fake.remove_window("main");
    // The call returns a function; the trailing parentheses run it right here on the test's
    // thread.
    show_panel_on_main_thread(app.fake, app.runtime())();
    EXPECT_TRUE(app.fake.calls_named("show").empty());
}

}  // namespace
}  // namespace kestro_vadu::app

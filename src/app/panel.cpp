/*
 * Works out where the panel belongs and drives the shell's window calls to put it there.
 * place_panel and anchor_move are pure geometry, computed in 64 bits and saturated to 32 at the
 * end. show_panel finds the area, places the window, shows it, corrects it by its real size and
 * leaves two delayed tasks to correct it again and to un-pin it. Those tasks refer to the shell,
 * which must outlive them.
 */
#include "app/panel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "agent/flags.h"
#include "base/log.h"

namespace kestro_vadu::app {

namespace {

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Right and bottom edges are exclusive: a monitor at x = -1920 with width 1920 ends at 0 and does
// not contain the origin, while one starting at 0 does.
bool contains_origin(const shell::Monitor& m) {
    const std::int64_t x = m.position.x, y = m.position.y;
    return x <= 0 && 0 < x + m.size.width && y <= 0 && 0 < y + m.size.height;
}

}  // namespace

std::int32_t round_saturated(double value) {
    // NaN fails every comparison below and would reach the cast, which is undefined for it, as it
    // is for values out of range.
    if (std::isnan(value)) return 0;
    const double r = std::round(value);  // halves go away from zero
    if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

// In an area of 1920 x 1040 at scale 1.5 the panel is 540 x 750 at (1380, 290). The allowance
// limits only the height, it does not lift the panel: in an area 600 high the height is 592 and
// the top 8.
PanelPlacement place_panel(const PanelArea& area) {
    const std::int64_t avail_w = std::max<std::int64_t>(std::int64_t{area.right} - area.left, 0);
    const std::int64_t avail_h =
        std::max<std::int64_t>(std::int64_t{area.bottom} - area.top - kPanelBottomAllowance, 0);
    const std::int64_t w = std::min<std::int64_t>(avail_w, round_saturated(kPanelWidth * area.scale_factor));
    const std::int64_t h = std::min<std::int64_t>(avail_h, round_saturated(kPanelHeight * area.scale_factor));
    return {{saturate(area.right - w), saturate(area.bottom - h)}, {saturate(w), saturate(h)}};
}

AnchorMove anchor_move(const PanelArea& area, shell::PhysicalSize current) {
    std::int64_t max_w = std::int64_t{area.right} - area.left;
    // An empty or inverted area still leaves one pixel, so the window is never resized to zero or
    // less.
    if (max_w < 2) max_w = 1;
    std::int64_t max_h = std::int64_t{area.bottom} - area.top - kPanelBottomAllowance;
    if (max_h < 2) max_h = 1;
    AnchorMove move;
    std::int64_t w = current.width, h = current.height;
    if (w > max_w || h > max_h) {
        // Each side is limited on its own: in an area of 1920 x 1040, a window of 556 x 1100
        // becomes 556 x 1032 and goes to (1364, 8).
        w = std::min(w, max_w);
        h = std::min(h, max_h);
        move.resize = shell::PhysicalSize{saturate(w), saturate(h)};
    }
    move.position = {saturate(area.right - w), saturate(area.bottom - h)};
    return move;
}

std::optional<PanelArea> find_panel_area(shell::Shell& shell, std::string_view label) {
    if (auto work = shell.primary_work_area()) {
        PanelArea area{work->left, work->top, work->right, work->bottom, 1.0};
        std::optional<double> scale;
        // The work area carries no scale, so it comes from the monitor holding the origin, then
        // from the window, then 1.0.
        if (auto mons = shell.monitors()) {
            auto it = std::find_if(mons->begin(), mons->end(), contains_origin);
            if (it != mons->end()) scale = it->scale_factor;
        }
        if (!scale) scale = shell.scale_factor(label);
        area.scale_factor = scale.value_or(1.0);
        return area;
    }
    auto mons = shell.monitors();
    if (!mons || mons->empty()) return std::nullopt;
    auto it = std::find_if(mons->begin(), mons->end(),
                           [](const shell::Monitor& m) { return m.position.x == 0 && m.position.y == 0; });
    const shell::Monitor& m = it != mons->end() ? *it : mons->front();
    return PanelArea{m.position.x, m.position.y, saturate(std::int64_t{m.position.x} + m.size.width),
                     saturate(std::int64_t{m.position.y} + m.size.height), m.scale_factor};
}

void anchor_panel(shell::Shell& shell, std::string_view label, const PanelArea& area) {
    auto size = shell.outer_size(label);
    if (!size) return;
    const auto move = anchor_move(area, *size);
    // Shrinks first, because the position was computed for the reduced size.
    if (move.resize) shell.set_size(label, *move.resize);
    shell.set_position(label, move.position);
}

void reanchor_panel_task(shell::Shell& shell, std::string_view label, PanelArea area, std::stop_token stop) {
    using std::chrono::milliseconds;
    for (auto delay : {milliseconds(120), milliseconds(450), milliseconds(1000)}) {
        if (!base::sleep_or_stop(stop, delay)) return;
        anchor_panel(shell, label, area);
    }
}

void unpin_panel_task(shell::Shell& shell, std::string_view label, std::stop_token stop) {
    if (!base::sleep_or_stop(stop, std::chrono::milliseconds(1500))) return;
    if (agent::pairing_mode().load() || agent::panel_focused().load()) return;
    auto visible = shell.is_visible(label);
    // A state that cannot be read leaves the panel pinned, here and for the focus below.
    if (!visible || !*visible) return;
    auto focused = shell.is_focused(label);
    if (!focused || *focused) return;
    base::log::info(base::log::kCoreTarget, "[WINDOW] Un-pinning panel — shown but never focused, no blur will arrive");
    shell.set_always_on_top(label, false);
}

// Without an area the panel is still shown, pinned and focused, just not moved.
void show_panel(shell::Shell& shell, base::TaskRuntime& runtime, std::string_view label) {
    const auto area = find_panel_area(shell, label);
    if (area) {
        const auto place = place_panel(*area);
        shell.set_position(label, place.position);
        shell.set_size(label, place.size);
    }
    shell.show(label);
    shell.unminimize(label);
    // The tasks need their own copy of the label, as the view may end with this call.
    const std::string name(label);
    if (area) {
        anchor_panel(shell, label, *area);
        runtime.spawn("panel-anchor",
                      [&shell, name, a = *area](std::stop_token st) { reanchor_panel_task(shell, name, a, st); });
    }
    // Cleared before the focus is requested, so that a focus gained from this showing is not wiped
    // out.
    agent::panel_focused().exchange(false);
    shell.set_always_on_top(label, true);
    shell.set_focus(label);
    runtime.spawn("panel-unpin", [&shell, name](std::stop_token st) { unpin_panel_task(shell, name, st); });
}

std::function<void()> show_panel_on_main_thread(shell::Shell& shell, base::TaskRuntime& runtime) {
    // Whether the window exists is checked when the closure runs, not when it is made.
    return [&shell, &runtime] {
        if (shell.has_window("main")) show_panel(shell, runtime, "main");
    };
}

}  // namespace kestro_vadu::app

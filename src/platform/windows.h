#pragma once
// The visible top-level windows of the desktop, with their titles and the
// processes that own them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestro_vadu::platform {

struct TopWindow {
    std::string title;      // UTF-8, invalid sequences replaced
    std::uint32_t pid = 0;  // 0 when the window does not say
};

class WindowList {
public:
    virtual ~WindowList() = default;
    // The visible top-level windows in the window manager's order; empty when
    // no display can be reached.
    virtual std::vector<TopWindow> visible_windows() = 0;
};

// The X11 display named by $DISPLAY (kv_platform_x11). A listing serves the
// calls made within 500 ms of it.
std::shared_ptr<WindowList> system_window_list();

}  // namespace kestro_vadu::platform

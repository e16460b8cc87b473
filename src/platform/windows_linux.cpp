// Top-level windows from X11. With a window manager running (its
// _NET_SUPPORTING_WM_CHECK window is alive) the managed windows are those of
// _NET_CLIENT_LIST, minimised ones included; without one, the root's
// viewable children. Titles come from _NET_WM_NAME, else WM_NAME; the owner
// from _NET_WM_PID.
//
// Windows vanish while they are being read, which Xlib reports through the
// process-wide error handler whose default ends the process; ours records
// errors of our own connection and hands every other display's errors on to
// the handler that was there before (GDK's, in the agent).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "platform/windows.h"

namespace kestro_vadu::platform {

namespace {

using XErrorHandlerFn = int (*)(Display*, XErrorEvent*);

std::mutex g_handler_mu;
XErrorHandlerFn g_previous_handler = nullptr;
std::atomic<Display*> g_our_display{nullptr};
std::atomic<int> g_errors{0};

int on_x_error(Display* display, XErrorEvent* event) {
    if (display == g_our_display.load()) {
        g_errors.fetch_add(1);
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void install_error_handler() {
    std::lock_guard lk(g_handler_mu);
    static bool installed = false;
    if (installed) return;
    g_previous_handler = XSetErrorHandler(on_x_error);
    installed = true;
}

// Reads a property; its items and format, or nothing.
struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned char* data = nullptr;
    ~Property() {
        if (data) XFree(data);
    }
};

bool get_property(Display* d, Window w, Atom name, Atom type, Property& out, long max_items = 65536) {
    unsigned long after = 0;
    const int errors_before = g_errors.load();
    int rc = XGetWindowProperty(d, w, name, 0, max_items, False, type, &out.type, &out.format, &out.count, &after,
                                &out.data);
    XSync(d, False);
    return rc == Success && g_errors.load() == errors_before && out.data && out.count > 0;
}

std::optional<Window> window_property(Display* d, Window w, Atom name) {
    Property p;
    if (!get_property(d, w, name, XA_WINDOW, p, 1) || p.format != 32) return std::nullopt;
    return static_cast<Window>(reinterpret_cast<unsigned long*>(p.data)[0]);
}

struct Atoms {
    Atom client_list, wm_check, net_wm_name, utf8, net_wm_pid;
};

std::string window_title(Display* d, Window w, const Atoms& a) {
    {
        Property p;
        if (get_property(d, w, a.net_wm_name, a.utf8, p) && p.format == 8)
            return base::utf8_sanitize(std::string_view(reinterpret_cast<char*>(p.data), p.count));
    }
    XTextProperty tp{};
    const int errors_before = g_errors.load();
    const Status ok = XGetWMName(d, w, &tp);
    XSync(d, False);
    if (!ok || g_errors.load() != errors_before || !tp.value) return {};
    std::string title;
    if (tp.encoding == XA_STRING) {
        // ISO 8859-1 by definition of the STRING type.
        for (unsigned long i = 0; i < tp.nitems; ++i) {
            const auto c = tp.value[i];
            if (c < 0x80) {
                title += static_cast<char>(c);
            } else {
                title += static_cast<char>(0xC0 | (c >> 6));
                title += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    } else {
        char** list = nullptr;
        int n = 0;
        if (Xutf8TextPropertyToTextList(d, &tp, &list, &n) >= Success && list) {
            if (n > 0 && list[0]) title = base::utf8_sanitize(list[0]);
            XFreeStringList(list);
        }
    }
    XFree(tp.value);
    return title;
}

std::uint32_t window_pid(Display* d, Window w, const Atoms& a) {
    Property p;
    if (!get_property(d, w, a.net_wm_pid, XA_CARDINAL, p, 1) || p.format != 32) return 0;
    return static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(p.data)[0]);
}

bool viewable(Display* d, Window w) {
    XWindowAttributes attrs{};
    const int errors_before = g_errors.load();
    const Status ok = XGetWindowAttributes(d, w, &attrs);
    XSync(d, False);
    return ok && g_errors.load() == errors_before && attrs.map_state == IsViewable;
}

std::vector<Window> top_level_windows(Display* d, const Atoms& a) {
    const Window root = DefaultRootWindow(d);
    std::vector<Window> out;
    // A window manager that left a stale check window behind is not running.
    if (auto check = window_property(d, root, a.wm_check)) {
        if (window_property(d, *check, a.wm_check) == check) {
            Property p;
            if (get_property(d, root, a.client_list, XA_WINDOW, p) && p.format == 32) {
                auto* ids = reinterpret_cast<unsigned long*>(p.data);
                out.assign(ids, ids + p.count);
                return out;
            }
        }
    }
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &root_ret, &parent, &children, &n) && children) {
        for (unsigned int i = 0; i < n; ++i)
            if (viewable(d, children[i])) out.push_back(children[i]);
        XFree(children);
    }
    return out;
}

class X11WindowList final : public WindowList {
public:
    std::vector<TopWindow> visible_windows() override {
        std::lock_guard lk(mu_);
        const auto now = std::chrono::steady_clock::now();
        if (cached_ && now - taken_ < kMaxAge) return *cached_;
        cached_ = list();
        taken_ = now;
        return *cached_;
    }

private:
    static constexpr std::chrono::milliseconds kMaxAge{500};

    static std::vector<TopWindow> list() {
        install_error_handler();
        // A connection per listing: cheap at this rate, and a restarted X
        // server or a changed $DISPLAY is simply picked up.
        Display* d = XOpenDisplay(nullptr);
        if (!d) return {};
        g_our_display.store(d);
        Atoms a{XInternAtom(d, "_NET_CLIENT_LIST", False), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False),
                XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                XInternAtom(d, "_NET_WM_PID", False)};
        std::vector<TopWindow> out;
        for (Window w : top_level_windows(d, a)) {
            std::string title = window_title(d, w, a);
            if (title.empty()) continue;
            out.push_back(TopWindow{std::move(title), window_pid(d, w, a)});
        }
        g_our_display.store(nullptr);
        XCloseDisplay(d);
        return out;
    }

    std::mutex mu_;
    std::optional<std::vector<TopWindow>> cached_;
    std::chrono::steady_clock::time_point taken_;
};

}  // namespace

std::shared_ptr<WindowList> system_window_list() {
    static const std::shared_ptr<WindowList> list = std::make_shared<X11WindowList>();
    return list;
}

}  // namespace kestro_vadu::platform

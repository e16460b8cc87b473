#pragma once
// The desktop shell as the application core sees it: windows by label,
// monitors, the tray icon, events to the front end, toasts, the URL scheme,
// the main loop. The GTK implementation lives beside this header
// (*_gtk.cpp); the core and its tests never see a GTK type. The
// implementation links kv_app for the application context and the
// permission set's decision (agent/app_context.h).
//
// Threads. The shell's event loop owns the main thread. Every method below
// may be called from any thread: requests (show, move, set_tray_icon, ...)
// are handed to the main loop and executed there in the order they were
// issued, without waiting; queries (outer_size, is_visible, monitors, ...)
// wait for the main loop's answer, at most `kQueryTimeout`, and give nothing
// when the answer cannot be had (unknown window, main loop gone, timeout); a
// query sees the effect of every request issued before it.
// Called on the main thread, both run at once. A request on an unknown label
// does nothing. Window requests report no failure: the core drops them
// anyway.
//
// Callbacks given in `ShellOptions` and the tray handlers run on the main
// thread, never before `run()` starts the loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app_context.h"
#include "base/result.h"

namespace kestro_vadu::shell {

inline constexpr std::chrono::milliseconds kQueryTimeout{2000};

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

// One monitor of the virtual screen, in physical pixels.
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;  // physical pixels per logical pixel
    bool operator==(const Monitor&) const = default;
};

// A rectangle of the virtual screen in physical pixels; right and bottom are
// exclusive.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const Rect&) const = default;
};

enum class AttentionKind { Informational, Critical };

// The tray menu as plain data; the shell turns it into its own menu.
struct MenuItem {
    enum class Kind { Item, Check, Submenu, Separator };
    Kind kind = Kind::Item;
    std::string id;  // empty for separators
    std::string text;
    bool enabled = true;
    bool checked = false;            // check items only
    std::vector<MenuItem> children;  // submenus only
    bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Other };

struct Notification {
    std::string title;
    std::string body;
    // Stays on screen until the user dismisses it (a reminder).
    bool persistent = false;
    // Run on the main thread when the user clicks the notification; may be
    // empty.
    std::function<void()> on_click;
    // The name of the click's action, in the user's language. (The two last
    // members have initialisers, so that the shorter brace lists of callers
    // that need neither stay complete.)
    std::string action_label = {};
    // A notification takes the place of the one on screen with the same tag,
    // and `withdraw_notification` takes it back; empty for none.
    std::string tag = {};
};

// The answer channel of one front-end command; use it exactly once, from any
// thread. Copies share the channel; answers after the first are ignored.
// Answers keep the order of object keys as the core built them (records go
// out in their declared key order), so the shell writes them with dump().
class Responder {
public:
    using Sink = std::function<void(bool ok, nlohmann::ordered_json value)>;
    Responder() = default;
    explicit Responder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

    // Resolves the page's call with a JSON value.
    void resolve(nlohmann::ordered_json value) const { answer(true, std::move(value)); }
    // Rejects the page's call with the error text (a JSON string).
    void reject(std::string text) const { answer(false, nlohmann::ordered_json(std::move(text))); }
    bool answered() const { return state_ && state_->done.test(); }

private:
    struct State {
        explicit State(Sink s) : sink(std::move(s)) {}
        Sink sink;
        std::atomic_flag done;
    };
    void answer(bool ok, nlohmann::ordered_json v) const {
        if (state_ && !state_->done.test_and_set() && state_->sink) state_->sink(ok, std::move(v));
    }
    std::shared_ptr<State> state_;
};

// One call of a core command from a page (already admitted: the shell only
// hands over calls from pages of its own scheme).
struct Command {
    std::string name;
    nlohmann::json args;  // an object, possibly empty
    std::string window_label;
    Responder responder;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Runs the event loop: runs `ShellOptions::setup` once, then dispatches
    // until `exit` is called; returns the code given to `exit`.
    virtual int run() = 0;
    // Ends the event loop with `code` (from any thread).
    virtual void exit(int code) = 0;
    // Hands `f` to the main loop; false when it cannot (the loop has ended).
    virtual bool run_on_main_thread(std::function<void()> f) = 0;
    virtual bool is_main_thread() const = 0;

    // Sends the event to every window that listens to it. Object payloads
    // reach the page with their keys in ascending order.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Windows, by label.
    virtual bool has_window(std::string_view label) = 0;
    virtual void show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void unminimize(std::string_view label) = 0;
    virtual void set_focus(std::string_view label) = 0;
    virtual void set_always_on_top(std::string_view label, bool on) = 0;
    virtual void set_position(std::string_view label, PhysicalPosition position) = 0;
    virtual void set_size(std::string_view label, PhysicalSize size) = 0;
    virtual void set_logical_size(std::string_view label, double width, double height) = 0;
    virtual void request_attention(std::string_view label, AttentionKind kind) = 0;
    virtual std::optional<PhysicalSize> outer_size(std::string_view label) = 0;
    virtual std::optional<bool> is_visible(std::string_view label) = 0;
    virtual std::optional<bool> is_focused(std::string_view label) = 0;
    virtual std::optional<double> scale_factor(std::string_view label) = 0;

    // Monitors. `monitors` lists every monitor, the primary one first.
    // `primary_work_area` is the work area (screen less panels and docks) of
    // the monitor that contains, or else is nearest to, the screen point
    // (0, 0).
    virtual std::optional<std::vector<Monitor>> monitors() = 0;
    virtual std::optional<Rect> primary_work_area() = 0;

    // The tray icon(s) created from the configuration, by id ("main").
    virtual bool has_tray(std::string_view id) = 0;
    // Replaces the image; an error (image that cannot be decoded, no tray)
    // leaves the old one.
    virtual base::Result<void> set_tray_icon(std::string_view id, std::span<const std::uint8_t> png) = 0;
    virtual void set_tray_tooltip(std::string_view id, std::string tooltip) = 0;
    // Replaces the whole menu. Clicking a check item flips its mark by
    // itself before the menu handler runs.
    virtual base::Result<void> set_tray_menu(std::string_view id, Menu menu) = 0;
    virtual void set_tray_menu_on_left_click(std::string_view id, bool on) = 0;
    // Handlers on the main thread: the id of the chosen menu item; the
    // icon's pointer events.
    virtual void on_tray_menu_event(std::function<void(std::string_view item_id)> handler) = 0;
    virtual void on_tray_icon_event(std::function<void(const TrayIconEvent&)> handler) = 0;

    // Shows a desktop notification; blocks until the notification service
    // has taken it, so call it off the main thread.
    virtual base::Result<void> notify(Notification notification) = 0;

    // Takes the notification shown with this tag off the screen, if any.
    // Callable from any thread; returns at once.
    virtual void withdraw_notification(std::string_view tag) = 0;

    // Shows the desktop's application chooser for the file; the chosen
    // application is started with it. Returns once the chooser is on its way
    // to the screen; what the user chooses, or a cancel, is not reported.
    virtual base::Result<void> choose_application(const std::filesystem::path& file) = 0;

    // URL scheme. Registers the scheme as handled by this program for the
    // current user; the URLs of the scheme the agent was started with, in
    // order; the listener for URLs that reach the running agent later (a
    // second start's command line, handed over by `forward_url_args`).
    virtual base::Result<void> register_url_scheme(std::string_view scheme) = 0;
    virtual base::Result<std::vector<std::string>> launch_urls() = 0;
    virtual void on_urls(std::function<void(const std::vector<std::string>& urls)> listener) = 0;
    // Hands a command line to the URL facility: every argument that is a URL
    // of a configured scheme goes to the listener, in order.
    virtual void forward_url_args(const std::vector<std::string>& args) = 0;
};

struct ShellOptions {
    // The configuration the windows, tray icon, asset scheme and permission
    // checks are made from.
    std::shared_ptr<const agent::AppContext> context;
    // The program's command line (argv[0] first).
    std::vector<std::string> args;
    // The data folder's private folder for short-lived files, where the
    // single instance's socket lies when the runtime folder is not the
    // user's alone.
    std::filesystem::path temp_fallback;

    // A second start of the agent handed over its command line and working
    // folder.
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)> on_second_instance;
    // An event of a window. For CloseRequested, returning true prevents the
    // close; the return value is ignored for other kinds.
    std::function<bool(std::string_view label, WindowEventKind kind)> on_window_event;
    // Run once when the loop starts, before any page command is handled. To
    // end start-up it calls `exit` itself.
    std::function<void()> setup;
    // A core command from a page; returns false when the name is not one of
    // the core's commands (the shell then rejects the call). For a true
    // answer the handler answers through the responder, now or later.
    std::function<bool(Command command)> on_command;
};

// Builds the shell: single-instance check, URL scheme facility, open-URL,
// notifications, dialogs, clipboard, then the windows and the tray icon of
// the configuration. When another instance of the agent already runs, the
// command line is handed to it and the result is a null pointer: the caller
// then ends with exit code 0. An error means the shell cannot be built.
base::Result<std::unique_ptr<Shell>> create_shell(ShellOptions options);

// The front end's files embedded in the program, for `build_app_context`.
// Called once, on the configuration-builder thread.
std::shared_ptr<const agent::AssetSet> embedded_assets();

}  // namespace kestro_vadu::shell

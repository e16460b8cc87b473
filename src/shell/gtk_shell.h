#pragma once
// The GTK 3 + WebKitGTK implementation of the shell. Private to src/shell.
// Every member below is touched on the main thread only, unless its comment
// says otherwise; the public methods marshal to it.

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <span>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/page_bridge.h"
#include "shell/shell.h"
#include "shell/single_instance.h"
#include "shell/tray_backend.h"

namespace kestro_vadu::shell {

inline constexpr std::string_view kShellTarget = "kestro_vadu_lib::shell";

// Queues f on the main loop (also when called there), in order.
void queue_on_main(std::function<void()> f);

// A PNG image; an error when it cannot be decoded.
base::Result<GdkPixbuf*> decode_png(std::span<const std::uint8_t> png);

// Everything a window is created from, whether the configuration or a page
// asked for it.
struct WindowSpec {
    std::string label;
    std::string uri;  // an address of the application
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> x, y;
    bool center = false;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool visible_on_all_workspaces = false;
};

class GtkShell;

struct WindowEntry {
    GtkShell* shell = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    bool resizable = true;
    // The logical size last asked for, until the window has taken it: the
    // display answers a resize later, and a size read in between must not
    // be the old one.
    std::optional<std::pair<int, int>> pending_size;
    // Listener id -> event name, as the page registered them.
    std::map<std::int64_t, std::string> listeners;
};

// One page call waiting for its answer; answered at most once, on the main
// thread.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context);
    ~PendingReply();
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    void ok(const nlohmann::json& value);
    void fail(std::string_view text);
    bool answered() const { return answered_; }

private:
    void send(const std::string& text);
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    bool answered_ = false;
};
using ReplyPtr = std::shared_ptr<PendingReply>;

class GtkShell final : public Shell {
public:
    explicit GtkShell(ShellOptions options);
    ~GtkShell() override;

    base::Result<void> build(std::unique_ptr<InstanceServer> instance);

    int run() override;
    void exit(int code) override;
    bool run_on_main_thread(std::function<void()> f) override;
    bool is_main_thread() const override;
    void emit(std::string_view event, const nlohmann::json& payload) override;

    bool has_window(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void set_focus(std::string_view label) override;
    void set_always_on_top(std::string_view label, bool on) override;
    void set_position(std::string_view label, PhysicalPosition position) override;
    void set_size(std::string_view label, PhysicalSize size) override;
    void set_logical_size(std::string_view label, double width, double height) override;
    void request_attention(std::string_view label, AttentionKind kind) override;
    std::optional<PhysicalSize> outer_size(std::string_view label) override;
    std::optional<bool> is_visible(std::string_view label) override;
    std::optional<bool> is_focused(std::string_view label) override;
    std::optional<double> scale_factor(std::string_view label) override;

    std::optional<std::vector<Monitor>> monitors() override;
    std::optional<Rect> primary_work_area() override;

    bool has_tray(std::string_view id) override;
    base::Result<void> set_tray_icon(std::string_view id, std::span<const std::uint8_t> png) override;
    void set_tray_tooltip(std::string_view id, std::string tooltip) override;
    base::Result<void> set_tray_menu(std::string_view id, Menu menu) override;
    void set_tray_menu_on_left_click(std::string_view id, bool on) override;
    void on_tray_menu_event(std::function<void(std::string_view item_id)> handler) override;
    void on_tray_icon_event(std::function<void(const TrayIconEvent&)> handler) override;

    base::Result<void> notify(Notification notification) override;
    void withdraw_notification(std::string_view tag) override;
    base::Result<void> choose_application(const std::filesystem::path& file) override;

    base::Result<void> register_url_scheme(std::string_view scheme) override;
    base::Result<std::vector<std::string>> launch_urls() override;
    void on_urls(std::function<void(const std::vector<std::string>& urls)> listener) override;
    void forward_url_args(const std::vector<std::string>& args) override;

    // Used by the signal handlers of windows and pages (main thread).
    void handle_page_call(WindowEntry* entry, std::string_view text, ReplyPtr reply);
    void serve_asset(WebKitURISchemeRequest* request);
    void window_destroyed(WindowEntry* entry);
    bool window_event(WindowEntry* entry, WindowEventKind kind);
    bool closing() const { return closing_; }

private:
    // Runs f on the main thread: now when called there, else queued in order.
    void post(std::function<void()> f);
    // Runs f on the main thread and waits for its answer (at most kQueryTimeout).
    template <class T>
    std::optional<T> query(std::function<std::optional<T>()> f);
    WindowEntry* find_window(std::string_view label);
    void with_window(std::string_view label, std::function<void(WindowEntry&)> f);
    base::Result<WindowEntry*> create_window(const WindowSpec& spec);
    void deliver(WindowEntry& entry, std::string_view event, const nlohmann::json& payload);
    int window_scale(const WindowEntry& entry) const;
    void resize_logical(WindowEntry& entry, int width, int height);

    void create_tray();
    base::Result<void> show_notification(const Notification& n);

    // Page-side shell commands (page_calls_gtk.cpp).
    void plugin_call(WindowEntry* entry, const std::string& cmd, const nlohmann::json& args, ReplyPtr reply);
    void window_call(WindowEntry* entry, const std::string& op, const nlohmann::json& args, ReplyPtr reply);
    void create_window_call(const nlohmann::json& args, ReplyPtr reply);
    void open_url_call(const nlohmann::json& args, ReplyPtr reply);
    void core_call(WindowEntry* entry, std::string cmd, nlohmann::json args, ReplyPtr reply);

    ShellOptions options_;
    std::thread::id main_thread_;
    GMainLoop* loop_ = nullptr;
    std::atomic<bool> loop_ended_{false};
    std::atomic<bool> exit_requested_{false};
    std::atomic<int> exit_code_{0};
    bool closing_ = false;
    bool setup_done_ = false;
    std::vector<std::function<void()>> before_setup_;

    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
    std::string page_script_hash_;
    std::string test_page_script_;

    std::unique_ptr<TrayBackend> tray_;
    // The tray images decoded so far, each beside its PNG bytes: a status
    // shown again reuses its pixels, and the tray item's pixmaps made from
    // them. Any thread, under its mutex: set_tray_icon decodes where it is
    // called.
    std::mutex tray_images_mu_;
    std::vector<std::pair<std::vector<std::uint8_t>, GdkPixbuf*>> tray_images_;
    // A new reference to the image of those bytes.
    base::Result<GdkPixbuf*> tray_image(std::span<const std::uint8_t> png);
    std::string tray_id_;
    std::atomic<bool> tray_present_{false};
    GDBusConnection* bus_ = nullptr;
    std::function<void(std::string_view)> tray_menu_handler_;
    std::function<void(const TrayIconEvent&)> tray_icon_handler_;

    bool notify_ready_ = false;
    bool notify_missing_logged_ = false;
    // The notification on screen for each tag, one reference held.
    std::map<std::string, NotifyNotification*, std::less<>> tagged_notes_;
    void close_tagged(std::string_view tag);

    std::function<void(const std::vector<std::string>&)> url_listener_;
    std::optional<std::regex> open_pattern_;

    std::unique_ptr<InstanceServer> instance_;
    // SIGTERM, SIGINT and SIGHUP, watched by the main loop.
    std::vector<guint> signal_sources_;
    void watch_quit_signals();
};

// Runs f on the main thread and waits for its answer, at most kQueryTimeout.
template <class T>
inline std::optional<T> GtkShell::query(std::function<std::optional<T>()> f) {
    if (is_main_thread()) return f();
    if (loop_ended_) return std::nullopt;
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto answer = promise->get_future();
    queue_on_main([promise, f = std::move(f)] { promise->set_value(f()); });
    if (answer.wait_for(kQueryTimeout) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace kestro_vadu::shell

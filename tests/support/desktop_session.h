#pragma once
// A private desktop for driving the real agent: an Xvfb display, a session
// bus started by dbus-run-session, optionally a StatusNotifierWatcher (the
// tray host of modern panels) or an XEmbed system-tray owner, and agent
// processes with a throwaway home. Everything is started here and stopped by
// its pid.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "support/temp_dir.h"

namespace kestro_vadu::testing {

// A child process, stopped (SIGTERM, then SIGKILL) when destroyed.
class Child {
public:
    Child() = default;
    Child(pid_t pid) : pid_(pid) {}  // NOLINT
    ~Child() { stop(); }
    Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept;

    pid_t pid() const { return pid_; }
    // The exit code once the process has ended within the timeout; -1 when it
    // was killed by a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Starts argv[0] from PATH (or a path) with exactly `env`; stdout and stderr
// go to `output`. `pass_fd` is given to the child as fd 3.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& output, int pass_fd = -1);

// A connection of the test to the session bus, served by a thread of its
// own, so that objects exported here answer while the test waits.
class BusPeer {
public:
    explicit BusPeer(const std::string& bus_address);
    ~BusPeer();
    GDBusConnection* bus() const { return bus_; }
    // Runs f on the peer's thread (where exported objects are served) and
    // waits for it.
    void run(std::function<void()> f);

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
};

// Owns a well-known name on the bus and waits until it has it.
bool own_name(BusPeer& peer, const char* name, guint* owner_id);

// A StatusNotifierWatcher that records the items that register with it and
// counts the NewIcon signals they send, as a panel redraws the icon at each.
class TrayWatcher {
public:
    explicit TrayWatcher(const std::string& bus_address);
    ~TrayWatcher();
    // Waits for an item to register; its bus name.
    std::optional<std::string> wait_for_item(std::chrono::milliseconds timeout);
    GDBusConnection* bus() const { return peer_.bus(); }
    // A property of the item's StatusNotifierItem interface, as a host reads
    // it (a new reference; null, and a test failure, when it cannot).
    GVariant* item_property(const std::string& item, const char* name);
    // The NewIcon signals received so far. A call to the item first, so that
    // every signal it sent before its answer is counted.
    std::size_t new_icon_signals(const std::string& item);

private:
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation*, gpointer);
    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                              gpointer);
    static void new_icon(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer);
    BusPeer peer_;
    guint owner_ = 0;
    guint new_icon_subscription_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
    std::size_t new_icons_ = 0;
};

// A notification service that records what it is asked to show and can
// play the user's click.
class FakeNotifications {
public:
    struct Shown {
        std::uint32_t id = 0;
        std::string app_name, summary, body, desktop_entry;
        std::vector<std::string> actions;
        std::int32_t expire_timeout = -1;
        bool has_image = false;  // an image hint came with it
    };
    explicit FakeNotifications(const std::string& bus_address);
    ~FakeNotifications();
    std::optional<Shown> wait_for_notification(std::chrono::milliseconds timeout);
    // Waits for the count-th notification (from 1).
    std::optional<Shown> wait_for_notification(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until the sender has closed the notification of this id.
    bool wait_closed(std::uint32_t id, std::chrono::milliseconds timeout);
    // The user clicks the notification's body.
    void click(std::uint32_t id);
    // The service goes away (on a bus that cannot start another).
    void leave();

private:
    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation*, gpointer);
    BusPeer peer_;
    guint owner_ = 0;
    guint object_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Shown> shown_;
    std::vector<std::uint32_t> closed_;
};

class DesktopSession {
public:
    // A standard session bus starts the desktop's services (keyring,
    // notifications) on demand; a bare one has none but those the test plays.
    enum class Bus { Standard, Bare };
    explicit DesktopSession(Bus bus = Bus::Standard);
    ~DesktopSession();

    const std::filesystem::path& root() const { return dir_.path(); }
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }
    std::filesystem::path data_folder() const { return root() / "home" / "data" / "Kestro Vadu"; }

    // The environment the agent runs in; `extra` entries ("NAME=value")
    // are added or replace.
    std::vector<std::string> agent_env(const std::vector<std::string>& extra = {}) const;
    Child start_agent(const std::vector<std::string>& args = {}, const std::vector<std::string>& extra_env = {});
    std::filesystem::path agent_output(std::size_t n) const;

    void start_watcher();
    TrayWatcher* watcher() { return watcher_.get(); }
    // Claims the display's XEmbed system-tray selection.
    void own_xembed_tray();

    // The text of the agent's log file(s) and standard streams.
    std::string log_text() const;
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout, std::size_t count = 1) const;
    std::size_t log_count(const std::string& text) const;

    // Runs a command line with this display and bus; its standard output.
    std::string run(const std::string& command) const;

    struct WindowGeometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool viewable = false;
    };
    // The visible top-level window of that process with that title.
    std::optional<WindowGeometry> find_window(pid_t pid, const std::string& title) const;
    std::optional<WindowGeometry> wait_for_window(pid_t pid, const std::string& title,
                                                  std::chrono::milliseconds timeout) const;
    // Makes this process a program of the session (display, bus, runtime and
    // home folders), for a shell built in the test itself.
    void enter_in_this_process() const;
    // Writes the whole screen as a PNG.
    bool screenshot(const std::filesystem::path& png) const;
    // Writes the window alone, cut out of a screenshot, once its page has
    // painted what it last reported (WebKit paints after the DOM changes,
    // software-rendered under Xvfb).
    void save_window(const WindowGeometry& window, const std::filesystem::path& png) const;

private:
    TempDir dir_;
    Child xvfb_;
    Child bus_session_;
    pid_t bus_keeper_ = -1;
    std::string display_;
    std::string bus_address_;
    std::unique_ptr<TrayWatcher> watcher_;
    void* tray_display_ = nullptr;  // Display* of the XEmbed owner
    std::size_t agents_ = 0;
};

}  // namespace kestro_vadu::testing

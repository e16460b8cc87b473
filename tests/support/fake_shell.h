/*
 * Implements shell::Shell over plain members. Setters prepare options, windows, tray and canned
 * errors; driver methods such as invoke and click_menu play the user; the overrides record what
 * the core asks and change the state; getters report it. Work for the main thread passes through
 * queue_ to loop, which runs it one job at a time. Drivers copy the handler they need under mu_
 * and call it on that thread with the lock released.
 */
#pragma once
// A desktop shell without a desktop. It has a main thread of its own (a
// loop that runs posted work in order), windows and a tray icon as plain
// state, and records every request with the thread it arrived on, so that
// tests can check what the core asked for and where.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace kestro_vadu::testing {

class FakeShell final : public shell::Shell {
public:
    // Copied in and out whole: to change one field, a test reads the window with window(), edits
    // the copy and hands it back through set_window.
    struct Window {
        bool visible = false;
        bool focused = false;
        bool minimized = false;
        bool always_on_top = false;
        shell::PhysicalPosition position{};
        shell::PhysicalSize size{420, 520};
        double scale = 1.0;
        bool queries_fail = false;  // every query on this window gives nothing
    };

    // Entries are made even for requests that fail or name an unknown window. A notify entry
    // carries the main thread's id whoever called, because show makes it there.
    struct Call {
        std::string op;
        std::string target;  // window label or tray id
        nlohmann::json args;
        std::thread::id thread;
    };

    // There are three outcomes: handled false means no handler took the command; handled true with
    // ok unset means no answer came in time; with ok set, value holds what the responder was
    // given.
    struct CommandAnswer {
        bool handled = false;
        std::optional<bool> ok;  // set once answered
        nlohmann::ordered_json value;
    };

    // windows_ is written without mu_ here because nothing has been posted yet, so the new thread
    // looks only at queue_ and stopping_.
    FakeShell() : loop_([this] { loop(); }) { windows_["main"] = Window{}; }
    ~FakeShell() override {
        {
            // The flag is set under mu_ so that the loop cannot check it, miss the change and then
            // sleep through the wake-up. Jobs still queued are run before the join returns.
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        loop_.join();
    }

    // ---- test set-up -------------------------------------------------------
    void set_options(shell::ShellOptions options) {
        std::lock_guard lk(mu_);
        options_ = std::move(options);
    }
    void add_window(const std::string& label) { add_window(label, Window()); }
    void add_window(const std::string& label, const Window& w) {
        std::lock_guard lk(mu_);
        windows_[label] = w;
    }
    // Later requests for this label are still recorded but change nothing, and queries on it give
    // std::nullopt.
    void remove_window(const std::string& label) {
        std::lock_guard lk(mu_);
        windows_.erase(label);
    }
    // std::nullopt, also the state before the first call, makes monitors() answer with nothing; an
    // empty vector is an answer that lists no monitor.
    void set_monitors(std::optional<std::vector<shell::Monitor>> m) {
        std::lock_guard lk(mu_);
        monitors_ = std::move(m);
    }
    void set_work_area(std::optional<shell::Rect> r) {
        std::lock_guard lk(mu_);
        work_area_ = r;
    }
    // Without a tray, setting the icon or menu fails and the tooltip and left-click setting are
    // ignored, though each attempt is recorded. What was stored earlier stays readable.
    void set_tray_present(bool present) {
        std::lock_guard lk(mu_);
        tray_present_ = present;
    }
    // The error holds for every later set_tray_menu until std::nullopt clears it.
    void set_tray_menu_error(std::optional<std::string> e) {
        std::lock_guard lk(mu_);
        tray_menu_error_ = std::move(e);
    }
    void set_notify_error(std::optional<std::string> e) {
        std::lock_guard lk(mu_);
        notify_error_ = std::move(e);
    }
    void set_launch_urls(base::Result<std::vector<std::string>> urls) {
        std::lock_guard lk(mu_);
        launch_urls_ = std::move(urls);
    }
    // Runs inside run(), on the test's thread, right after setup, while a
    // shell built by start-up is still alive.
    void set_after_setup(std::function<void(FakeShell&)> f) {
        std::lock_guard lk(mu_);
        after_setup_ = std::move(f);
    }
    void set_register_error(std::optional<std::string> e) {
        std::lock_guard lk(mu_);
        register_error_ = std::move(e);
    }

    // ---- driving the shell as a user or page would ------------------------
    // Runs f on the main thread and waits for it.
    void on_main(std::function<void()> f) {
        // The wait below keeps f and done, captured by reference, alive until the job has run.
        // Never call this on the main thread: it would wait for a job queued behind itself. An
        // exception from f would end the process, as loop catches none.
        std::promise<void> done;
        post([&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // A page of window `label` calls a core command; waits up to `timeout`
    // for the answer.
    CommandAnswer invoke(const std::string& name, nlohmann::json args, const std::string& label = "main",
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Shared with the responder, which may be called after invoke has timed out and returned;
        // a promise on this stack would be gone by then. It takes one value, and a second
        // set_value would throw.
        auto answer = std::make_shared<std::promise<std::pair<bool, nlohmann::ordered_json>>>();
        auto fut = answer->get_future();
        shell::Responder responder([answer](bool ok, nlohmann::ordered_json v) {
            answer->set_value({ok, std::move(v)});
        });
        CommandAnswer out;
        on_main([&] {
            // The copy is what allows calling without mu_. The handler may call back into the
            // shell, whose methods lock mu_, and a std::mutex cannot be taken twice by one thread.
            std::function<bool(shell::Command)> handler;
            {
                std::lock_guard lk(mu_);
                handler = options_.on_command;
            }
            if (handler) out.handled = handler(shell::Command{name, std::move(args), label, responder});
        });
        // A command nobody took will get no answer, so there is no point in waiting for the
        // timeout.
        if (!out.handled) return out;
        // The wait is on the caller's thread, after the handler has returned, so the answer may
        // also come later from another thread or from a job on the main loop.
        if (fut.wait_for(timeout) == std::future_status::ready) {
            auto [ok, v] = fut.get();
            out.ok = ok;
            out.value = std::move(v);
        }
        return out;
    }

    // A second start of the agent hands its command line over, on the main
    // thread.
    void second_start(const std::vector<std::string>& args, const std::string& cwd = "/") {
        on_main([&] {
            std::function<void(const std::vector<std::string>&, const std::string&)> handler;
            {
                std::lock_guard lk(mu_);
                handler = options_.on_second_instance;
            }
            if (handler) handler(args, cwd);
        });
    }

    // A window event, on the main thread; gives the handler's answer.
    bool window_event(const std::string& label, shell::WindowEventKind kind) {
        bool prevented = false;
        on_main([&] {
            std::function<bool(std::string_view, shell::WindowEventKind)> handler;
            {
                std::lock_guard lk(mu_);
                handler = options_.on_window_event;
                // Focus changes before the handler runs, so is_focused called from it gives the
                // new state. Other event kinds only reach the handler: nothing here hides or
                // removes the window, whatever it answers.
                if (kind == shell::WindowEventKind::Focused && windows_.count(label)) windows_[label].focused = true;
                if (kind == shell::WindowEventKind::Unfocused && windows_.count(label)) windows_[label].focused = false;
            }
            if (handler) prevented = handler(label, kind);
        });
        return prevented;
    }

    void click_menu(const std::string& id) {
        on_main([&] {
            std::function<void(std::string_view)> handler;
            {
                std::lock_guard lk(mu_);
                // The check mark flips before the handler hears of the click, so the handler sees
                // the new state. An id that is in no menu item still reaches the handler.
                flip_check(tray_menu_, id);
                handler = menu_handler_;
            }
            if (handler) handler(id);
        });
    }

    void tray_event(const shell::TrayIconEvent& e) {
        on_main([&] {
            std::function<void(const shell::TrayIconEvent&)> handler;
            {
                std::lock_guard lk(mu_);
                handler = icon_handler_;
            }
            if (handler) handler(e);
        });
    }

    // Clicks the n-th shown notification (its on_click runs on the main thread).
    void click_notification(std::size_t n) {
        std::function<void()> f;
        {
            std::lock_guard lk(mu_);
            // n counts from 0 over all notifications ever shown, including those since withdrawn
            // or replaced. A number past the end, or a notification without on_click, does
            // nothing.
            if (n < notifications_.size()) f = notifications_[n].on_click;
        }
        if (f) on_main(f);
    }

    // Waits until the main loop has run everything posted so far.
    void drain() {
        // The empty job goes to the back of the queue, so everything posted before it has run when
        // this returns. Jobs which those post in turn may land behind it and still be waiting.
        on_main([] {});
    }

    // ---- what the core did --------------------------------------------------
    std::vector<Call> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::vector<Call> calls_named(std::string_view op) const {
        std::lock_guard lk(mu_);
        std::vector<Call> out;
        for (const auto& c : calls_)
            if (c.op == op) out.push_back(c);
        return out;
    }
    void clear_calls() {
        std::lock_guard lk(mu_);
        calls_.clear();
    }
    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    // An unknown label gives a default Window, which looks like a fresh one; has_window tells the
    // two apart.
    Window window(const std::string& label) const {
        std::lock_guard lk(mu_);
        auto it = windows_.find(label);
        return it == windows_.end() ? Window() : it->second;
    }
    void set_window(const std::string& label, const Window& w) {
        std::lock_guard lk(mu_);
        windows_[label] = w;
    }
    std::vector<std::uint8_t> tray_icon() const {
        std::lock_guard lk(mu_);
        return tray_icon_;
    }
    std::string tray_tooltip() const {
        std::lock_guard lk(mu_);
        return tray_tooltip_;
    }
    shell::Menu tray_menu() const {
        std::lock_guard lk(mu_);
        return tray_menu_;
    }
    std::optional<bool> tray_menu_on_left_click() const {
        std::lock_guard lk(mu_);
        return menu_on_left_click_;
    }
    bool tray_handlers_registered() const {
        std::lock_guard lk(mu_);
        return static_cast<bool>(menu_handler_) && static_cast<bool>(icon_handler_);
    }
    // What is still on screen once the main loop has run what was handed to
    // it: neither withdrawn nor replaced by one of its tag.
    std::vector<shell::Notification> notifications_on_screen() {
        // withdraw_notification only queues the removal, so the queue is run out first. On the
        // main thread that would wait for itself, so there a withdrawal still queued leaves its
        // notification in the list.
        if (!is_main_thread()) drain();
        std::lock_guard lk(mu_);
        return on_screen_;
    }
    // The full history in order of showing: withdrawn and replaced ones stay in, refused ones
    // never enter. Positions match click_notification.
    std::vector<shell::Notification> notifications() const {
        std::lock_guard lk(mu_);
        return notifications_;
    }
    std::optional<int> exit_code() const {
        std::lock_guard lk(mu_);
        return exit_code_;
    }
    std::vector<std::string> registered_schemes() const {
        std::lock_guard lk(mu_);
        return registered_schemes_;
    }
    std::thread::id main_thread_id() const { return loop_.get_id(); }
    // Gives a reference without taking mu_, so use it only while no other thread calls
    // set_options.
    const shell::ShellOptions& options() const { return options_; }

    // ---- shell::Shell -------------------------------------------------------
    int run() override {
        // Does not wait for exit: after setup and the hook it returns the exit code given so far,
        // or 0. The main loop keeps running until the destructor, so a test can go on driving the
        // shell.
        std::function<void()> setup;
        std::function<void(FakeShell&)> after;
        {
            std::lock_guard lk(mu_);
            setup = options_.setup;
            after = after_setup_;
        }
        if (setup) on_main(setup);
        if (after) after(*this);
        std::lock_guard lk(mu_);
        return exit_code_.value_or(0);
    }
    void exit(int code) override {
        std::lock_guard lk(mu_);
        record("exit", "", code);
        // The first code wins: after exit(3) and exit(0), exit_code() gives 3, while both calls
        // are recorded. Nothing is stopped here.
        if (!exit_code_) exit_code_ = code;
    }
    // Always queues, even when called on the main thread, so f never runs before this returns to a
    // main-thread caller.
    bool run_on_main_thread(std::function<void()> f) override {
        post(std::move(f));
        return true;
    }
    bool is_main_thread() const override { return std::this_thread::get_id() == loop_.get_id(); }

    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lk(mu_);
        record("emit", std::string(event), payload);
        // Kept apart from calls_, so clear_calls leaves the events in place.
        events_.emplace_back(std::string(event), payload);
    }

    // Not recorded, unlike the window queries below, so checking for a window adds nothing to
    // calls().
    bool has_window(std::string_view label) override {
        std::lock_guard lk(mu_);
        return windows_.count(std::string(label)) > 0;
    }
    void show(std::string_view label) override {
        request("show", label, nullptr, [](Window& w) { w.visible = true; });
    }
    void hide(std::string_view label) override {
        request("hide", label, nullptr, [](Window& w) {
            w.visible = false;
            w.focused = false;
        });
    }
    void unminimize(std::string_view label) override {
        request("unminimize", label, nullptr, [](Window& w) { w.minimized = false; });
    }
    // Only recorded. The focused flag stays as it is until window_event reports Focused, which
    // leaves it to the test whether and when focus arrives.
    void set_focus(std::string_view label) override {
        request("set_focus", label, nullptr, [](Window&) {});
    }
    void set_always_on_top(std::string_view label, bool on) override {
        request("set_always_on_top", label, on, [on](Window& w) { w.always_on_top = on; });
    }
    void set_position(std::string_view label, shell::PhysicalPosition p) override {
        request("set_position", label, nlohmann::json::array({p.x, p.y}), [p](Window& w) { w.position = p; });
    }
    void set_size(std::string_view label, shell::PhysicalSize s) override {
        request("set_size", label, nlohmann::json::array({s.width, s.height}), [s](Window& w) { w.size = s; });
    }
    void set_logical_size(std::string_view label, double width, double height) override {
        request("set_logical_size", label, nlohmann::json::array({width, height}), [=](Window& w) {
            // Converts to physical pixels with the window's own scale and drops the fraction: a
            // width of 301 at scale 1.25 is 376.25 and is stored as 376. The recorded call keeps
            // the logical numbers.
            w.size = {static_cast<std::int32_t>(width * w.scale), static_cast<std::int32_t>(height * w.scale)};
        });
    }
    void request_attention(std::string_view label, shell::AttentionKind kind) override {
        request("request_attention", label, kind == shell::AttentionKind::Critical ? "critical" : "informational",
                [](Window&) {});
    }
    std::optional<shell::PhysicalSize> outer_size(std::string_view label) override {
        return query<shell::PhysicalSize>("outer_size", label, [](const Window& w) { return w.size; });
    }
    std::optional<bool> is_visible(std::string_view label) override {
        return query<bool>("is_visible", label, [](const Window& w) { return w.visible; });
    }
    std::optional<bool> is_focused(std::string_view label) override {
        return query<bool>("is_focused", label, [](const Window& w) { return w.focused; });
    }
    std::optional<double> scale_factor(std::string_view label) override {
        return query<double>("scale_factor", label, [](const Window& w) { return w.scale; });
    }
    std::optional<std::vector<shell::Monitor>> monitors() override {
        std::lock_guard lk(mu_);
        record("monitors", "", nullptr);
        return monitors_;
    }
    std::optional<shell::Rect> primary_work_area() override {
        std::lock_guard lk(mu_);
        record("primary_work_area", "", nullptr);
        return work_area_;
    }

    bool has_tray(std::string_view id) override {
        std::lock_guard lk(mu_);
        return tray_present_ && id == "main";
    }
    base::Result<void> set_tray_icon(std::string_view id, std::span<const std::uint8_t> png) override {
        std::lock_guard lk(mu_);
        record("set_tray_icon", std::string(id), png.size());
        if (!tray_present_ || id != "main") return base::make_error("no tray icon");
        static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        // The size test must come first, since std::equal would read past the end of a shorter
        // span. Only the signature is checked, so a test can pass eight right bytes followed by
        // anything.
        if (png.size() < 8 || !std::equal(kSig, kSig + 8, png.begin())) return base::make_error("not a PNG image");
        tray_icon_.assign(png.begin(), png.end());
        return {};
    }
    void set_tray_tooltip(std::string_view id, std::string tooltip) override {
        std::lock_guard lk(mu_);
        record("set_tray_tooltip", std::string(id), tooltip);
        if (tray_present_ && id == "main") tray_tooltip_ = std::move(tooltip);
    }
    base::Result<void> set_tray_menu(std::string_view id, shell::Menu menu) override {
        std::lock_guard lk(mu_);
        // The recorded number counts top-level items only, not their children. Either error below
        // leaves the previous menu in place.
        record("set_tray_menu", std::string(id), menu.size());
        if (!tray_present_ || id != "main") return base::make_error("no tray icon");
        if (tray_menu_error_) return base::make_error(*tray_menu_error_);
        tray_menu_ = std::move(menu);
        return {};
    }
    void set_tray_menu_on_left_click(std::string_view id, bool on) override {
        std::lock_guard lk(mu_);
        record("set_tray_menu_on_left_click", std::string(id), on);
        if (tray_present_ && id == "main") menu_on_left_click_ = on;
    }
    void on_tray_menu_event(std::function<void(std::string_view)> handler) override {
        std::lock_guard lk(mu_);
        menu_handler_ = std::move(handler);
    }
    void on_tray_icon_event(std::function<void(const shell::TrayIconEvent&)> handler) override {
        std::lock_guard lk(mu_);
        icon_handler_ = std::move(handler);
    }

    // As the desktop's shell: a notification reaches the service on the main
    // thread (a call from another thread waits for it there), and a
    // withdrawal is handed to the main thread in its turn.
    base::Result<void> notify(shell::Notification n) override {
        {
            std::unique_lock lk(mu_);
            // Raised before the wait so that wait_notification_held can see it. If nothing is
            // held, the wait returns without releasing mu_ and the count is back down before
            // another thread can look.
            ++notify_waiting_;
            notified_.notify_all();
            // The wait comes before on_main, so a held call from another thread leaves the main
            // loop free. A held call on the main thread stops the loop until
            // release_notifications, which must then come from another thread.
            notified_.wait(lk, [&] { return !notify_held_; });
            --notify_waiting_;
        }
        // On the main thread show is called directly, as on_main would wait for itself there.
        if (!is_main_thread()) {
            base::Result<void> r;
            on_main([&] { r = show(std::move(n)); });
            return r;
        }
        return show(std::move(n));
    }
    void withdraw_notification(std::string_view tag) override {
        {
            std::lock_guard lk(mu_);
            record("withdraw_notification", std::string(tag), nullptr);
        }
        // The call is recorded at once, but the removal takes its turn in the queue and hits
        // whatever bears the tag by then, even a notification shown after this call. The tag is
        // copied because the view may not outlive the call.
        post([this, tag = std::string(tag)] {
            std::lock_guard lk(mu_);
            drop_from_screen(tag);
        });
    }
    // Holds every notification before it reaches the service (as a thread
    // that has not come to it yet), until released.
    void hold_notifications() {
        std::lock_guard lk(mu_);
        notify_held_ = true;
    }
    void release_notifications() {
        {
            std::lock_guard lk(mu_);
            notify_held_ = false;
        }
        notified_.notify_all();
    }
    // Waits until a notification is held.
    bool wait_notification_held(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lk(mu_);
        return notified_.wait_for(lk, timeout, [&] { return notify_waiting_ > 0; });
    }
    // Waits until at least n notifications were shown.
    bool wait_notifications(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lk(mu_);
        // Counts every notification ever shown, so earlier ones of the same test are included; one
        // refused through set_notify_error does not count.
        return notified_.wait_for(lk, timeout, [&] { return notifications_.size() >= n; });
    }

    base::Result<void> choose_application(const std::filesystem::path& file) override {
        std::lock_guard lk(mu_);
        record("choose_application", file.string(), nullptr);
        return {};
    }

    base::Result<void> register_url_scheme(std::string_view scheme) override {
        std::lock_guard lk(mu_);
        record("register_url_scheme", std::string(scheme), nullptr);
        // A refused registration shows up in calls() but not in registered_schemes().
        if (register_error_) return base::make_error(*register_error_);
        registered_schemes_.emplace_back(scheme);
        return {};
    }
    base::Result<std::vector<std::string>> launch_urls() override {
        std::lock_guard lk(mu_);
        return launch_urls_;
    }
    void on_urls(std::function<void(const std::vector<std::string>&)> listener) override {
        std::lock_guard lk(mu_);
        url_listener_ = std::move(listener);
    }
    void forward_url_args(const std::vector<std::string>& args) override {
        std::vector<std::string> urls;
        for (const auto& a : args)
            if (a.rfind("lmedit:", 0) == 0) urls.push_back(a);
        // The listener runs on the caller's thread, not the main one. It is not called when no
        // argument starts with the scheme, and URLs that arrive before a listener is set are
        // dropped.
        std::function<void(const std::vector<std::string>&)> listener;
        {
            std::lock_guard lk(mu_);
            listener = url_listener_;
        }
        if (listener && !urls.empty()) listener(urls);
    }

private:
    void post(std::function<void()> f) {
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(f));
        }
        cv_.notify_all();
    }
    void loop() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
                // The wait ends with an empty queue only when stopping, so jobs posted before the
                // shutdown are all run first.
                if (queue_.empty()) return;
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run without mu_, so a job may post more work or call any method that locks.
            f();
        }
    }
    base::Result<void> show(shell::Notification n) {
        std::lock_guard lk(mu_);
        record("notify", "", nlohmann::json{{"title", n.title}, {"body", n.body}, {"persistent", n.persistent}});
        // Checked before the tag is handled, so a refused notification leaves the one it would
        // have replaced on screen.
        if (notify_error_) return base::make_error(*notify_error_);
        // Untagged notifications never replace each other; an empty tag passed on would match all
        // of them. Two shown with tag "a" leave two entries in notifications_ but one in
        // on_screen_.
        if (!n.tag.empty()) drop_from_screen(n.tag);
        on_screen_.push_back(n);
        notifications_.push_back(std::move(n));
        notified_.notify_all();
        return {};
    }
    // Under mu_.
    void drop_from_screen(std::string_view tag) {
        std::erase_if(on_screen_, [&](const shell::Notification& n) { return n.tag == tag; });
    }
    // The caller must hold mu_. The thread noted is the one running this, so it must be called
    // directly and not from a posted job if the requester's thread matters.
    void record(std::string op, std::string target, nlohmann::json args) {
        calls_.push_back(Call{std::move(op), std::move(target), std::move(args), std::this_thread::get_id()});
    }
    // The request is recorded whether or not the window exists. apply runs under mu_, so it may
    // change the Window but must not call a method of the shell.
    template <class F>
    void request(const char* op, std::string_view label, nlohmann::json args, F&& apply) {
        std::lock_guard lk(mu_);
        record(op, std::string(label), std::move(args));
        auto it = windows_.find(std::string(label));
        if (it != windows_.end()) apply(it->second);
    }
    // An unknown label and a window with queries_fail set both give std::nullopt, so callers
    // cannot tell them apart. read also runs under mu_.
    template <class T, class F>
    std::optional<T> query(const char* op, std::string_view label, F&& read) {
        std::lock_guard lk(mu_);
        record(op, std::string(label), nullptr);
        auto it = windows_.find(std::string(label));
        if (it == windows_.end() || it->second.queries_fail) return std::nullopt;
        return read(it->second);
    }
    // Goes through submenus as well and flips each check item with this id; other kinds of item
    // are left alone. The caller holds the lock that guards the menu.
    static void flip_check(shell::Menu& menu, const std::string& id) {
        for (auto& item : menu) {
            if (item.kind == shell::MenuItem::Kind::Check && item.id == id) item.checked = !item.checked;
            flip_check(item.children, id);
        }
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    // Shared by held notify calls, wait_notification_held and wait_notifications, which wait for
    // different things; hence notify_all, as notify_one could wake the wrong one.
    std::condition_variable notified_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;

    shell::ShellOptions options_;
    std::function<void(FakeShell&)> after_setup_;
    std::map<std::string, Window> windows_;
    std::optional<std::vector<shell::Monitor>> monitors_;
    std::optional<shell::Rect> work_area_;
    bool tray_present_ = true;
    std::optional<std::string> tray_menu_error_;
    std::vector<std::uint8_t> tray_icon_;
    std::string tray_tooltip_;
    shell::Menu tray_menu_;
    // Empty until the core sets it, so a test can tell never set from set to false.
    std::optional<bool> menu_on_left_click_;
    std::function<void(std::string_view)> menu_handler_;
    std::function<void(const shell::TrayIconEvent&)> icon_handler_;
    std::vector<shell::Notification> notifications_;
    std::vector<shell::Notification> on_screen_;
    std::optional<std::string> notify_error_;
    bool notify_held_ = false;
    int notify_waiting_ = 0;
    base::Result<std::vector<std::string>> launch_urls_{std::vector<std::string>{}};
    std::optional<std::string> register_error_;
    std::vector<std::string> registered_schemes_;
    std::function<void(const std::vector<std::string>&)> url_listener_;
    std::vector<Call> calls_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::optional<int> exit_code_;

    std::thread loop_;  // last: started once every member above exists
};

}  // namespace kestro_vadu::testing

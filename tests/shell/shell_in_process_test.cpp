// The shell built in this process (one display and bus for the whole test,
// since GTK opens its display once): requests and queries from other
// threads, notifications, the URL-scheme facility.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app_context.h"
#include "shell/shell.h"
#include "support/desktop_session.h"
#include "support/log_capture.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits for a flag set on another thread.
struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    std::thread::id thread;
    void fire() {
        std::lock_guard lk(mu);
        set = true;
        thread = std::this_thread::get_id();
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 10s, [this] { return set; });
    }
};

TEST(ShellInProcess, requests_queries_notifications_and_urls_from_other_threads) {
    DesktopSession desk(DesktopSession::Bus::Bare);
    auto notifications = std::make_unique<FakeNotifications>(desk.bus_address());
    const fs::path home = desk.root() / "home";
    desk.enter_in_this_process();
    // The launcher the agent writes at start, so that the scheme can be given to it.
    fs::create_directories(home / "data" / "applications");
    std::ofstream(home / "data" / "applications" / "fr.lumandra.vadu.desktop")
        << "[Desktop Entry]\nType=Application\nName=Kestro Vadu\nExec=/bin/true %u\n"
           "MimeType=x-scheme-handler/lmedit;\n";

    auto ctx = app::build_app_context(shell::embedded_assets(), agent::default_agent_config());
    ctx.tray.reset();
    shell::ShellOptions options;
    options.context = std::make_shared<const agent::AppContext>(std::move(ctx));
    options.args = {"kestro-vadu", "--x", "lmedit://open?file=1", "https://not-ours"};
    std::vector<std::pair<std::string, shell::WindowEventKind>> events;
    options.on_window_event = [&](std::string_view label, shell::WindowEventKind kind) {
        events.emplace_back(std::string(label), kind);
        return false;
    };
    LogCapture log;
    shell::Shell* sh = nullptr;
    std::thread worker;
    const auto main_thread = std::this_thread::get_id();

    options.setup = [&] {
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        worker = std::thread([&] {
            EXPECT_FALSE(sh->is_main_thread());
            EXPECT_TRUE(sh->has_window("main"));
            EXPECT_FALSE(sh->has_window("conflict"));
            EXPECT_EQ(sh->is_visible("main"), std::optional<bool>(false));
            EXPECT_EQ(sh->is_visible("conflict"), std::nullopt);
            EXPECT_EQ(sh->outer_size("conflict"), std::nullopt);

            const auto monitors = sh->monitors();
            ASSERT_TRUE(monitors && monitors->size() == 1);
            EXPECT_EQ(monitors->front(), (shell::Monitor{{0, 0}, {1280, 800}, 1.0}));
            EXPECT_EQ(sh->primary_work_area(), (shell::Rect{0, 0, 1280, 800}));
            EXPECT_EQ(sh->scale_factor("main"), std::optional<double>(1.0));

            // Requests run in the order they were made, before a later query.
            sh->set_size("main", {360, 500});
            sh->set_position("main", {920, 300});
            sh->show("main");
            EXPECT_EQ(sh->is_visible("main"), std::optional<bool>(true));
            EXPECT_EQ(sh->outer_size("main"), (std::optional<shell::PhysicalSize>({360, 500})));
            sh->set_logical_size("main", 300, 200);
            EXPECT_EQ(sh->outer_size("main"), (std::optional<shell::PhysicalSize>({300, 200})));
            sh->hide("main");
            EXPECT_EQ(sh->is_visible("main"), std::optional<bool>(false));
            sh->show("conflict");  // unknown labels do nothing

            std::vector<int> order;
            Signal ran;
            EXPECT_TRUE(sh->run_on_main_thread([&] { order.push_back(1); }));
            EXPECT_TRUE(sh->run_on_main_thread([&] {
                order.push_back(2);
                ran.fire();
            }));
            ASSERT_TRUE(ran.wait());
            EXPECT_EQ(ran.thread, main_thread);
            EXPECT_EQ(order, (std::vector<int>{1, 2}));

            // A notification whose click runs on the main thread.
            Signal clicked;
            auto shown =
                sh->notify({"Could not save \"Report.docx\"", "Your changes are kept.", true, [&] { clicked.fire(); }});
            ASSERT_TRUE(shown.ok()) << shown.error().text;
            auto n = notifications->wait_for_notification(5s);
            ASSERT_TRUE(n);
            EXPECT_EQ(n->summary, "Could not save \"Report.docx\"");
            EXPECT_EQ(n->body, "Your changes are kept.");
            EXPECT_EQ(n->app_name, "Kestro Vadu");
            EXPECT_EQ(n->desktop_entry, "fr.lumandra.vadu");
            EXPECT_EQ(n->expire_timeout, 0) << "a persistent notification never expires";
            ASSERT_GE(n->actions.size(), 1u);
            EXPECT_EQ(n->actions[0], "default");
            notifications->click(n->id);
            ASSERT_TRUE(clicked.wait());
            EXPECT_EQ(clicked.thread, main_thread);

            // A tagged one: its action named in the user's language, the
            // agent's icon; the next of its tag takes its place, and a
            // withdrawal takes that one off the screen.
            auto tagged = [](std::string title) {
                shell::Notification t{
                    std::move(title),         "Vos modifications sont conservées.", true, [] {}, "Ouvrir",
                    "sync-failed|p.example|7"};
                return t;
            };
            ASSERT_TRUE(sh->notify(tagged("Impossible d'enregistrer « A.docx »")).ok());
            auto first = notifications->wait_for_notification(2, 5s);
            ASSERT_TRUE(first);
            EXPECT_EQ(first->actions, (std::vector<std::string>{"default", "Ouvrir"}));
            EXPECT_TRUE(first->has_image);
            ASSERT_TRUE(sh->notify(tagged("Impossible d'enregistrer « A.docx » (2)")).ok());
            auto second = notifications->wait_for_notification(3, 5s);
            ASSERT_TRUE(second);
            EXPECT_TRUE(notifications->wait_closed(first->id, 5s)) << "the first of the tag is replaced";
            sh->withdraw_notification("sync-failed|p.example|other");
            sh->withdraw_notification("sync-failed|p.example|7");
            EXPECT_TRUE(notifications->wait_closed(second->id, 5s));

            // Without a notification service: an error, logged once.
            notifications->leave();
            EXPECT_FALSE(sh->notify({"a", "b", false, {}}).ok());
            EXPECT_FALSE(sh->notify({"a", "b", false, {}}).ok());
            EXPECT_EQ(log.count("[NOTIFY] Notification service unavailable"), 1u);

            // URL scheme: launch URLs, later URLs through the listener, and
            // the registration for this user.
            auto launch = sh->launch_urls();
            ASSERT_TRUE(launch.ok());
            EXPECT_EQ(*launch, std::vector<std::string>{"lmedit://open?file=1"});
            Signal got_urls;
            std::vector<std::string> later;
            sh->on_urls([&](const std::vector<std::string>& urls) {
                later = urls;
                got_urls.fire();
            });
            sh->forward_url_args({"/usr/bin/kestro-vadu", "LMEDIT://open?file=2", "-v"});
            ASSERT_TRUE(got_urls.wait());
            EXPECT_EQ(later, std::vector<std::string>{"LMEDIT://open?file=2"});
            EXPECT_EQ(got_urls.thread, main_thread);
            auto registered = sh->register_url_scheme("lmedit");
            EXPECT_TRUE(registered.ok()) << registered.error().text;
            std::ifstream mimeapps(home / "config" / "mimeapps.list");
            std::string text((std::istreambuf_iterator<char>(mimeapps)), {});
            EXPECT_NE(text.find("x-scheme-handler/lmedit=fr.lumandra.vadu.desktop"), std::string::npos) << text;

            sh->exit(7);
        });
    };
    auto built = shell::create_shell(std::move(options));
    ASSERT_TRUE(built.ok()) << built.error().text;
    ASSERT_TRUE(*built);
    sh = built->get();
    const fs::path socket = desk.root() / "run" / "kestro-vadu" / "instance.sock";
    EXPECT_TRUE(fs::exists(socket));
    EXPECT_EQ(sh->run(), 7);
    // The socket goes with the loop, before the agent stops its tasks: a
    // start meanwhile must not hand its command line to an agent that is
    // going.
    EXPECT_FALSE(fs::exists(socket));
    worker.join();
    EXPECT_FALSE(sh->run_on_main_thread([] {})) << "the loop has ended";
    built->reset();
    notifications.reset();
}

}  // namespace
}  // namespace kestro_vadu::testing

// The bridge of the running agent beside a real shell (its own display and
// bus, as GTK opens its display once per process): a busy main thread never
// holds the bridge's answers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/app_context.h"
#include "app/app_state.h"
#include "app/shell_application.h"
#include "bridge/bridge_fixture.h"
#include "bridge/bridge_server.h"
#include "shell/shell.h"
#include "support/desktop_session.h"
#include "support/eventually.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BridgeBesideShell, health_answers_at_once_while_an_open_waits_for_a_busy_main_thread) {
    DesktopSession desk(DesktopSession::Bus::Bare);
    desk.enter_in_this_process();

    const auto config = agent::default_agent_config();
    auto ctx = app::build_app_context(shell::embedded_assets(), config);
    ctx.tray.reset();
    shell::ShellOptions options;
    options.context = std::make_shared<const agent::AppContext>(std::move(ctx));
    options.args = {"kestro-vadu"};
    app::ShellApplication application(app::make_app_state(), config);
    shell::Shell* sh = nullptr;
    std::thread worker;

    options.setup = [&] {
        application.attach_shell(sh);
        worker = std::thread([&] {
            // The loop ends however the checks below end.
            struct EndLoop {
                shell::Shell* s;
                ~EndLoop() { s->exit(0); }
            } end_loop{sh};
            auto settings = bridge::bridge_settings(config);
            settings.ports = {0};
            std::jthread server(
                [&](std::stop_token st) { (void)bridge::run_bridge_server(application, settings, st); });
            std::uint16_t port = 0;
            ASSERT_TRUE(eventually([&] {
                port = application.state().bridge_port->lock()->value_or(0);
                return port != 0;
            }));
            const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
            const std::string origin = "Origin: https://" + config.bridge_allowed_domains.front() + "\r\n";

            // The main thread is held for 3 s, as by a window system that is slow to answer.
            std::promise<void> held;
            ASSERT_TRUE(sh->run_on_main_thread([&] {
                held.set_value();
                std::this_thread::sleep_for(3s);
            }));
            held.get_future().wait();
            auto open = std::async(std::launch::async, [&] {
                return http_exchange(port, "GET /open?file=1&platform=p.example HTTP/1.1\r\n" + host + origin + "\r\n",
                                     10s);
            });
            // The open has reached the bridge once its answer is on its way.
            const auto open_reply = open.wait_for(2s) == std::future_status::ready ? open.get() : std::nullopt;
            ASSERT_TRUE(open_reply);
            EXPECT_EQ(open_reply->rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << *open_reply;

            const auto start = Clock::now();
            const auto health = http_exchange(port, "GET /health HTTP/1.1\r\n" + host + "\r\n", 10s);
            const auto took = Clock::now() - start;
            ASSERT_TRUE(health);
            EXPECT_EQ(health->rfind("HTTP/1.1 200 OK", 0), 0u) << *health;
            EXPECT_LT(took, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

            // The panel comes up once the main thread is free again.
            EXPECT_TRUE(eventually([&] { return sh->is_visible("main") == std::optional<bool>(true); }, 15s));
        });
    };
    auto built = shell::create_shell(std::move(options));
    ASSERT_TRUE(built.ok()) << built.error().text;
    sh = built->get();
    EXPECT_EQ(sh->run(), 0);
    worker.join();
    application.attach_shell(nullptr);
    built->reset();
}

}  // namespace
}  // namespace kestro_vadu::testing

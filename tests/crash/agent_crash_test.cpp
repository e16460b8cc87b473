// The whole agent, on a private desktop: a crash of any kind, a SIGSEGV
// sent from outside (which the web engine's handler must not swallow) or a
// stack overflow on any thread leaves exactly one minidump in the data
// folder.
#include <signal.h>

#include <gtest/gtest.h>

#include "crash_run.h"
#include "support/desktop_session.h"
#include "support/minidump_reader.h"
#include "support/temp_dir.h"

namespace kestro_vadu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kArmed = "[CRASH] Out-of-process crash handler installed";

CrashRun run_agent(DesktopSession& desk, const std::string& trigger, bool kill_from_outside,
                   std::vector<std::string> extra_env = {}) {
    extra_env.push_back("KESTRO_VADU_TEST_CRASH=" + trigger);
    extra_env.push_back("TMPDIR=" + desk.root().string());
    auto env = desk.agent_env(extra_env);
    const fs::path dumps = desk.data_folder() / "Dumps";
    return run_crashing({KV_CRASH_AGENT}, env, dumps, desk.root() / ("agent-" + trigger + ".out"),
                        kill_from_outside ? kArmed : "",
                        kill_from_outside ? std::function<void(pid_t)>([](pid_t pid) { ::kill(pid, SIGSEGV); })
                                          : std::function<void(pid_t)>(),
                        std::chrono::seconds(90));
}

TEST(AgentCrash, every_crash_of_the_agent_leaves_one_dump) {
    struct Case {
        const char* trigger;
        bool kill_from_outside;
        int term_signal;
        std::uint32_t code;
    } cases[] = {
        {"", true, SIGSEGV, SIGSEGV},
        {"segv", false, SIGSEGV, SIGSEGV},
        {"abort", false, SIGABRT, SIGABRT},
        {"panic", false, SIGABRT, 0x0CCA11ED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        DesktopSession desk(DesktopSession::Bus::Bare);
        const CrashRun run = run_agent(desk, c.trigger, c.kill_from_outside);
        EXPECT_NE(run.output.find(kArmed), std::string::npos) << run.output;
        EXPECT_EQ(run.term_signal, c.term_signal) << run.output;
        ASSERT_EQ(run.dumps.size(), 1u) << run.output;
        const Minidump d = read_minidump(run.dumps[0]);
        ASSERT_EQ(d.error, "");
        ASSERT_TRUE(d.exception);
        EXPECT_EQ(d.exception->code, c.code);
        EXPECT_GE(d.threads.size(), 3u) << "the agent runs the shell, the runtime and the launcher";
        EXPECT_TRUE(std::any_of(d.modules.begin(), d.modules.end(), [](const auto& m) {
            return m.name.find("libwebkit2gtk-4.1.so") != std::string::npos;
        }));
    }
}

// The configuration the agent is given in its environment may carry the
// support account's password: a dump, which is uploaded, holds none of it.
TEST(AgentCrash, a_dump_of_the_agent_holds_no_value_of_its_configuration_variables) {
    DesktopSession desk(DesktopSession::Bus::Bare);
    const std::string secret = "Sup-p0rt-S3cret-77e0";
    const std::string config =
        R"({"support_server":"http://127.0.0.1:9","bridge_ports":[0],"support_password":")" + secret + R"("})";
    const CrashRun run = run_agent(desk, "segv", false, {"KESTRO_VADU_AGENT_CONFIG_JSON=" + config});
    ASSERT_EQ(run.dumps.size(), 1u) << run.output;
    const Minidump d = read_minidump(run.dumps[0]);
    ASSERT_EQ(d.error, "");
    const std::string bytes(d.bytes.begin(), d.bytes.end());
    EXPECT_NE(bytes.find("KESTRO_VADU_TEST_CRASH="), std::string::npos) << "the environment is in the dump";
    EXPECT_EQ(bytes.find(secret), std::string::npos);
}

// Another local user who makes the folder of the old predictable name in the
// shared temporary folder first cannot take crash capture away: the socket
// goes to a folder only this user can make, with or without a runtime folder.
TEST(AgentCrash, a_temporary_folder_made_first_by_another_user_leaves_capture_armed) {
    for (const bool runtime : {true, false}) {
        SCOPED_TRACE(runtime ? "with a runtime folder" : "without a runtime folder");
        DesktopSession desk(DesktopSession::Bus::Bare);
        const fs::path taken = desk.root() / ("kestro-vadu-" + std::to_string(::getuid()));
        if (!hand_to_another_user(taken)) GTEST_SKIP() << "cannot give a folder away here";
        const CrashRun run = run_agent(
            desk, "segv", false, runtime ? std::vector<std::string>{} : std::vector<std::string>{"XDG_RUNTIME_DIR="});
        EXPECT_NE(run.output.find(kArmed), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("(socket=" + taken.string()), std::string::npos) << run.output;
        ASSERT_EQ(run.dumps.size(), 1u) << run.output;
        EXPECT_TRUE(fs::is_empty(taken));
    }
}

TEST(AgentCrash, lldb_shows_the_agents_threads_and_the_faulting_function) {
    DesktopSession desk(DesktopSession::Bus::Bare);
    const CrashRun run = run_agent(desk, "segv", false);
    ASSERT_EQ(run.dumps.size(), 1u) << run.output;
    const std::string out = lldb_on(run.dumps[0], {"thread list", "bt", "register read rip rsp", "image list"});
    EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
    EXPECT_NE(out.find("kestro-vadu-crash-test`kestro_vadu::testing::crash_by_bad_write()"), std::string::npos) << out;
    EXPECT_NE(out.find("rip = 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("thread #3"), std::string::npos) << out;
    EXPECT_NE(out.find(fs::canonical(KV_CRASH_AGENT).string()), std::string::npos) << out;
    EXPECT_NE(out.find("libgtk-3.so"), std::string::npos) << out;
}

TEST(AgentCrash, a_stack_overflow_on_any_thread_leaves_one_dump_of_that_thread) {
    // The web engine installs its fault handler after ours, so that it runs
    // first; the main thread runs the engine, the other two stacks are a
    // thread the agent started and one GLib started for itself.
    for (const char* trigger : {"overflow-main", "overflow-thread", "overflow-library"}) {
        SCOPED_TRACE(trigger);
        DesktopSession desk(DesktopSession::Bus::Bare);
        const CrashRun run = run_agent(desk, trigger, false);
        EXPECT_NE(run.output.find("a fault handler came after ours"), std::string::npos) << run.output;
        EXPECT_EQ(run.term_signal, SIGSEGV) << run.output;
        ASSERT_EQ(run.dumps.size(), 1u) << run.output;
        const Minidump d = read_minidump(run.dumps[0]);
        ASSERT_EQ(d.error, "");
        ASSERT_TRUE(d.exception);
        const std::string crash_tid = run.value("crash_tid");
        ASSERT_FALSE(crash_tid.empty()) << run.output;
        EXPECT_EQ(d.exception->tid, static_cast<std::uint32_t>(std::stoul(crash_tid)));
        EXPECT_EQ(d.exception->code, static_cast<std::uint32_t>(SIGSEGV));
        if (std::string(trigger) == "overflow-main") {
            EXPECT_EQ(crash_tid, run.value("pid")) << "the main thread's id is the process id";
        } else {
            EXPECT_NE(crash_tid, run.value("pid"));
        }

        // LLDB selects the overflowing thread: its line in the list is the
        // marked one, stopped by the signal.
        const std::string out = lldb_on(run.dumps[0], {"thread list"});
        const auto marked = out.find("\n* thread #");
        ASSERT_NE(marked, std::string::npos) << out;
        const std::string line = out.substr(marked + 1, out.find('\n', marked + 1) - marked - 1);
        EXPECT_NE(line.find("tid = " + crash_tid + ","), std::string::npos) << out;
        EXPECT_NE(line.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace kestro_vadu::testing

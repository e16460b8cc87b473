// Real crashes of a process that carries the agent's crash capture and the
// real dump service: each leaves exactly one minidump, checked stream by
// stream with the tests' own reader and opened with LLDB.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "programs/crash_triggers.h"
#include "crash_run.h"
#include "support/minidump_reader.h"
#include "support/temp_dir.h"

namespace kestro_vadu::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kProcStatus = 0x47670004, kCmdLine = 0x47670006, kAuxv = 0x47670008, kMaps = 0x47670009;
constexpr std::uint32_t kPanicCode = 0x0CCA11ED;

struct Probe {
    TempDir dir;
    fs::path dumps = dir.path() / "dumps";
    // Each run gets a temporary folder of its own, and so its own socket
    // folder.
    std::vector<std::string> env = {"TMPDIR=" + dir.path().string()};

    CrashRun run(const std::string& mode, int threads = 0, const std::function<void(pid_t)>& once_armed = {}) {
        return run_crashing({KV_CRASH_PROBE, dumps.string(), mode, std::to_string(threads)}, env, dumps,
                            dir.path() / "probe.out", once_armed ? "armed" : "", once_armed);
    }
};

std::set<std::uint32_t> tids_in(const CrashRun& run) {
    std::set<std::uint32_t> out = {static_cast<std::uint32_t>(std::stoul(run.value("pid")))};
    std::istringstream in(run.output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("thread ", 0) == 0) out.insert(static_cast<std::uint32_t>(std::stoul(line.substr(7))));
    return out;
}

TEST(ProbeCrash, a_segfault_leaves_one_dump_that_describes_the_crash) {
    Probe p;
    const CrashRun run = p.run("segv", 3);
    EXPECT_EQ(run.term_signal, SIGSEGV) << run.output;
    ASSERT_EQ(run.dumps.size(), 1u) << run.output;
    struct stat st {};
    ASSERT_EQ(::stat(run.dumps[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(run.output.find("[kestro-edit-crash-handler] wrote " + run.dumps[0].string()), std::string::npos);

    const Minidump d = read_minidump(run.dumps[0]);
    ASSERT_EQ(d.error, "");
    std::vector<std::uint32_t> types;
    for (const auto& s : d.streams) types.push_back(s.first);
    EXPECT_EQ(types, (std::vector<std::uint32_t>{3, 4, 5, 6, 7, kProcStatus, kCmdLine, kAuxv, kMaps}));

    // Every thread, with its stack in the memory list around its stack pointer.
    std::set<std::uint32_t> tids;
    for (const auto& t : d.threads) {
        tids.insert(t.tid);
        EXPECT_EQ(t.regs.flags, 0x0010000fu);
        EXPECT_LE(t.stack_start, t.regs.rsp) << t.tid;
        EXPECT_LT(t.regs.rsp, t.stack_start + t.stack.size) << t.tid;
        EXPECT_TRUE(d.read(t.stack_start, t.stack.size)) << t.tid;
    }
    EXPECT_EQ(tids, tids_in(run));

    // The exception: the fault of the crashing thread, at the bad address,
    // with its registers at the fault (inside crash_by_bad_write).
    ASSERT_TRUE(d.exception);
    const auto crash_tid = static_cast<std::uint32_t>(std::stoul(run.value("crash_tid")));
    EXPECT_EQ(d.exception->tid, crash_tid);
    EXPECT_EQ(d.exception->code, static_cast<std::uint32_t>(SIGSEGV));
    EXPECT_EQ(d.exception->flags, static_cast<std::uint32_t>(SEGV_MAPERR));
    EXPECT_EQ(d.exception->address, kBadAddress);
    const std::uint64_t function = std::stoull(run.value("function"));
    EXPECT_GE(d.exception->regs.rip, function);
    // Sanitizer builds make the function a good deal longer.
    EXPECT_LT(d.exception->regs.rip, function + 4096);
    const auto* crashed = d.thread(crash_tid);
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(crashed->context.rva, d.exception->context.rva) << "the thread list shows it at the fault too";
    auto stack = d.read(crashed->stack_start, crashed->stack.size);
    ASSERT_TRUE(stack);
    std::uint8_t marker[8];
    std::memcpy(marker, &kStackMarker, 8);
    EXPECT_NE(std::search(stack->begin(), stack->end(), marker, marker + 8), stack->end())
        << "the faulting frame's locals are in the dump";

    // The probe and the C library, with the build ids their files carry.
    const auto probe = std::find_if(d.modules.begin(), d.modules.end(),
                                    [](const auto& m) { return m.name == fs::canonical(KV_CRASH_PROBE).string(); });
    ASSERT_NE(probe, d.modules.end());
    EXPECT_EQ(probe->cv_signature, 0x4270454cu);
    EXPECT_EQ(hex(probe->build_id), build_id_of(KV_CRASH_PROBE));
    EXPECT_LE(probe->base, function);
    EXPECT_LT(function, probe->base + probe->size);
    EXPECT_TRUE(std::any_of(d.modules.begin(), d.modules.end(),
                            [](const auto& m) { return m.name.find("/libc.so.6") != std::string::npos; }));

    ASSERT_TRUE(d.system);
    EXPECT_EQ(d.system->architecture, 9);
    EXPECT_EQ(d.system->platform, 0x8201u);
    EXPECT_GE(d.system->processors, 1);
    EXPECT_EQ(d.system->csd_version.rfind("Linux ", 0), 0u);

    EXPECT_EQ(d.stream(kProcStatus).rfind("Name:\tcrash-probe\n", 0), 0u);
    EXPECT_NE(d.stream(kProcStatus).find("\nPid:\t" + run.value("pid") + "\n"), std::string::npos);
    EXPECT_EQ(d.stream(kCmdLine),
              std::string(KV_CRASH_PROBE) + '\0' + p.dumps.string() + '\0' + "segv" + '\0' + "3" + '\0');
    const std::string auxv = d.stream(kAuxv);
    ASSERT_GE(auxv.size(), 32u);
    EXPECT_EQ(auxv.size() % 16, 0u);
    EXPECT_EQ(auxv.substr(auxv.size() - 16), std::string(16, '\0'));
    EXPECT_NE(d.stream(kMaps).find(fs::canonical(KV_CRASH_PROBE).string() + "\n"), std::string::npos);
    EXPECT_NE(d.stream(kMaps).find("[stack]\n"), std::string::npos);
}

TEST(ProbeCrash, a_dump_carries_no_value_of_the_agents_own_configuration_variables) {
    Probe p;
    const std::string secret = "Sup-p0rt-S3cret-4f1c";
    p.env.push_back("KESTRO_VADU_AGENT_CONFIG_JSON={\"support_password\":\"" + secret + "\"}");
    p.env.push_back("KESTRO_VADU_AGENT_CONFIG=/home/someone/" + secret + ".json");
    p.env.push_back("KV_TEST_NEIGHBOUR=stays-in-the-dump");
    const CrashRun run = p.run("segv");
    ASSERT_EQ(run.dumps.size(), 1u) << run.output;
    const Minidump d = read_minidump(run.dumps[0]);
    ASSERT_EQ(d.error, "");
    const std::string bytes(d.bytes.begin(), d.bytes.end());
    EXPECT_NE(bytes.find("KV_TEST_NEIGHBOUR=stays-in-the-dump"), std::string::npos)
        << "the environment is in the main thread's stack memory";
    EXPECT_NE(bytes.find("KESTRO_VADU_AGENT_CONFIG_JSON="), std::string::npos);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    EXPECT_EQ(bytes.find("support_password"), std::string::npos);
}

TEST(ProbeCrash, every_kind_of_crash_leaves_exactly_one_dump) {
    struct Case {
        const char* mode;
        bool kill_from_outside;
        int term_signal;
        std::uint32_t code;
        std::int32_t signal_code;
    } cases[] = {
        {"abort", false, SIGABRT, SIGABRT, SI_TKILL},
        // The panic's dump is taken on the panicking thread; the abort that
        // follows asks again on the closed connection and gets nothing.
        {"panic", false, SIGABRT, kPanicCode, 0},
        {"wait", true, SIGSEGV, SIGSEGV, SI_USER},
        // Two threads crash at once: the second waits for the first's dump,
        // then its own request fails.
        {"two", false, SIGSEGV, SIGSEGV, SEGV_MAPERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Probe p;
        const CrashRun run =
            p.run(c.mode, 0,
                  c.kill_from_outside ? std::function<void(pid_t)>([](pid_t pid) { ::kill(pid, SIGSEGV); })
                                      : std::function<void(pid_t)>());
        EXPECT_EQ(run.term_signal, c.term_signal) << run.output;
        ASSERT_EQ(run.dumps.size(), 1u) << run.output;
        const Minidump d = read_minidump(run.dumps[0]);
        ASSERT_EQ(d.error, "");
        ASSERT_TRUE(d.exception);
        EXPECT_EQ(d.exception->code, c.code);
        EXPECT_EQ(static_cast<std::int32_t>(d.exception->flags), c.signal_code);
        EXPECT_NE(d.thread(d.exception->tid), nullptr);
        if (std::string(c.mode) == "panic") {
            // The log writes the description's line break escaped.
            EXPECT_NE(run.output.find("[PANIC] panicked at an unknown location:\\nuncaught exception: the test asked "
                                      "for a panic"),
                      std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("terminate called after throwing"), std::string::npos)
                << "the earlier terminate handler still reports";
        }
    }
}

TEST(ProbeCrash, the_web_engines_own_faults_stay_with_it) {
    // The engine installs its handler after ours and passes on what is not
    // its own. A fault the engine repairs resumes the program and writes
    // nothing; the next fault, not the engine's, is captured.
    Probe p;
    const CrashRun run = p.run("engine");
    EXPECT_NE(run.output.find("engine fault repaired"), std::string::npos) << run.output;
    EXPECT_EQ(run.term_signal, SIGSEGV);
    ASSERT_EQ(run.dumps.size(), 1u) << run.output;
    const Minidump d = read_minidump(run.dumps[0]);
    ASSERT_TRUE(d.exception);
    EXPECT_EQ(d.exception->address, kBadAddress);

    // A SIGSEGV sent from outside, passed on by the engine, is captured.
    Probe q;
    const CrashRun killed = q.run("engine-wait", 0, [](pid_t pid) { ::kill(pid, SIGSEGV); });
    EXPECT_EQ(killed.term_signal, SIGSEGV) << killed.output;
    EXPECT_EQ(killed.output.find("still running"), std::string::npos);
    ASSERT_EQ(killed.dumps.size(), 1u) << killed.output;
    const Minidump k = read_minidump(killed.dumps[0]);
    ASSERT_TRUE(k.exception);
    EXPECT_EQ(static_cast<std::int32_t>(k.exception->flags), SI_USER);
}

TEST(ProbeCrash, a_stack_overflow_leaves_one_dump_of_the_overflowing_thread) {
    struct Case {
        const char* mode;
        int threads;
    } cases[] = {
        // The main thread, under the engine's handler installed after ours.
        {"engine-overflow", 0},
        // A thread of the program's own.
        {"overflow", 2},
        // The same under a handler installed after ours with signal().
        {"signal-overflow", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Probe p;
        const CrashRun run = p.run(c.mode, c.threads);
        EXPECT_EQ(run.term_signal, SIGSEGV) << run.output;
        ASSERT_EQ(run.dumps.size(), 1u) << run.output;
        const Minidump d = read_minidump(run.dumps[0]);
        ASSERT_EQ(d.error, "");
        ASSERT_TRUE(d.exception);
        const auto crash_tid = static_cast<std::uint32_t>(std::stoul(run.value("crash_tid")));
        EXPECT_EQ(d.exception->tid, crash_tid);
        EXPECT_EQ(d.exception->code, static_cast<std::uint32_t>(SIGSEGV));
        // The fault is the stack's own end, right below the stack pointer
        // of the registers at the fault.
        EXPECT_LT(d.exception->address, d.exception->regs.rsp + 4096);
        EXPECT_GT(d.exception->address + 65536, d.exception->regs.rsp);
        const auto* crashed = d.thread(crash_tid);
        ASSERT_NE(crashed, nullptr);
        EXPECT_LE(crashed->stack_start, crashed->regs.rsp);
        EXPECT_TRUE(d.read(crashed->stack_start, crashed->stack.size));
    }
}

TEST(ProbeCrash, a_fault_handler_installed_by_any_older_call_runs_on_the_signal_stack) {
    Probe p;
    const CrashRun run = p.run("signal-calls");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const char* call :
         {"signal", "bsd_signal", "ssignal", "sysv_signal", "__sysv_signal", "sigset", "__sigaction"})
        EXPECT_EQ(run.value(std::string("onstack ") + call), "1") << run.output;
}

TEST(ProbeCrash, each_threads_signal_stack_goes_with_the_thread) {
    Probe p;
    const CrashRun run = p.run("churn");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const int before = std::stoi(run.value("mappings_before")), after = std::stoi(run.value("mappings_after"));
    // 200 threads that each kept theirs would leave 200 mappings or more.
    EXPECT_LT(after - before, 20) << run.output;
}

TEST(ProbeCrash, no_dump_once_the_event_loop_has_ended) {
    Probe p;
    const CrashRun run = p.run("ended");
    EXPECT_EQ(run.term_signal, SIGSEGV) << run.output;
    EXPECT_TRUE(run.dumps.empty()) << run.output;
}

TEST(ProbeCrash, lldb_reads_the_threads_registers_backtrace_and_modules) {
    Probe p;
    const CrashRun run = p.run("segv", 2);
    ASSERT_EQ(run.dumps.size(), 1u) << run.output;
    const std::string out = lldb_on(run.dumps[0], {"thread list", "bt", "register read rip rsp rbp", "image list"});
    EXPECT_NE(out.find("stop reason = signal SIGSEGV"), std::string::npos) << out;
    for (auto tid : tids_in(run)) EXPECT_NE(out.find("tid = " + std::to_string(tid)), std::string::npos) << tid;
    EXPECT_NE(out.find("frame #0: 0x"), std::string::npos) << out;
    EXPECT_NE(out.find("crash-probe`kestro_vadu::testing::crash_by_bad_write()"), std::string::npos) << out;
    EXPECT_NE(out.find("crash-probe`main"), std::string::npos) << "the backtrace goes on past the fault\n" << out;
    EXPECT_NE(out.find("rip = 0x"), std::string::npos) << out;
    EXPECT_NE(out.find(fs::canonical(KV_CRASH_PROBE).string()), std::string::npos) << out;
    EXPECT_NE(out.find("libc.so.6"), std::string::npos) << out;
}

}  // namespace
}  // namespace kestro_vadu::testing

/*
 * Runs the dump service as a separate process and judges it from outside, by its exit code, its
 * output file, its socket and the dump files it writes. Two tests call the helpers for process ids
 * and file names directly; the others start the binary through Program with a socket path, a
 * process id and a dump directory. They wait for the socket file before going on, since nothing
 * can be checked or connected to until the service has created it.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "dump_protocol/client.h"
#include "service/service_main.h"
#include "support/desktop_session.h"
#include "support/temp_dir.h"

namespace kestro_vadu::dump_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(DumpServiceProgram, process_ids_are_plain_unsigned_decimals) {
    // An empty optional means the text is rejected, which differs from the valid id 0. 4294967295
    // is the largest 32-bit value, so 4294967296 must be refused and not wrap to 0.
    struct Case {
        const char* text;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"1234", 1234}, {"+1234", 1234}, {"0012", 12}, {"4294967295", 4294967295u},
        {"0", 0},       {"-1234", {}},   {"12a", {}},  {"", {}},
        {"+", {}},      {"-", {}},       {" 12", {}},  {"4294967296", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_process_id(c.text), c.pid) << '"' << c.text << '"';
}

TEST(DumpServiceProgram, dump_files_are_named_by_the_local_time_to_the_nanosecond) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 1738332309 seconds is 2025-01-31 14:05:09 in UTC, so the zone is pinned before the name is
    // formed from local time.
    const auto t =
        std::chrono::system_clock::time_point(std::chrono::seconds(1738332309)) + std::chrono::nanoseconds(123456789);
    EXPECT_EQ(dump_file_name(t), "kestro-edit-2025-01-31_14-05-09-123456789.dmp");
    // Five nanoseconds must come out as 000000005: with a fixed width of nine digits, names within
    // one second sort by time.
    EXPECT_EQ(dump_file_name(std::chrono::system_clock::time_point(std::chrono::seconds(1738332309)) +
                             std::chrono::nanoseconds(5)),
              "kestro-edit-2025-01-31_14-05-09-000000005.dmp");
    ::unsetenv("TZ");
    ::tzset();
}

// The program run as the agent runs it; its error stream goes to a file.
struct Program {
    // The paths below are built from dir, so it has to be declared first. Members are destroyed in
    // reverse order, so child goes before the directory it uses.
    testing::TempDir dir;
    fs::path out = dir.path() / "service.out";
    std::string socket = (dir.path() / "d.sock").string();
    fs::path dumps = dir.path() / "dumps";
    testing::Child child;

    void start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KV_DUMP_SERVICE};
        argv.insert(argv.end(), args.begin(), args.end());
        child = testing::spawn(argv, {"PATH=/usr/bin:/bin"}, out);
    }
    // Polls for up to three seconds, 300 times 10 ms, and returns early once the path exists.
    bool wait_for_socket() {
        for (int i = 0; i < 300 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(socket);
    }
};

TEST(DumpServiceProgram, exit_codes_of_bad_starts) {
    {
        Program p;
        p.start({});
        EXPECT_EQ(p.child.wait_exit(5s), 2);
        EXPECT_EQ(read_text(p.out), "[kestro-edit-crash-handler] missing socket path argument\n");
    }
    {
        Program p;
        // A name of 120 characters alone exceeds the 108 bytes Linux has for a Unix socket path,
        // so the bind fails wherever the temporary directory lies.
        p.start({(p.dir.path() / std::string(120, 's')).string(), "1", p.dumps.string()});
        EXPECT_EQ(p.child.wait_exit(5s), 3);
        EXPECT_EQ(read_text(p.out), "[kestro-edit-crash-handler] failed to bind socket: specified path is too long\n");
    }
}

TEST(DumpServiceProgram, ends_in_order_once_the_agent_is_gone) {
    // A process id that cannot be watched ends the service at its first check.
    Program zero;
    zero.start({zero.socket, "0", zero.dumps.string()});
    ASSERT_TRUE(zero.wait_for_socket());
    EXPECT_TRUE(fs::is_directory(zero.dumps));
    EXPECT_EQ(zero.child.wait_exit(5s), 0);
    EXPECT_FALSE(fs::exists(zero.socket));

    // The agent's end, also while it waits unreaped as a zombie and with a
    // connection still open.
    Program p;
    // The child only sleeps, standing in for the agent. It is reaped at the very end, so after the
    // kill it remains a zombie whose process id still exists while the service must notice the
    // end.
    const pid_t agent = ::fork();
    if (agent == 0) {
        ::pause();
        ::_exit(0);
    }
    p.start({p.socket, std::to_string(agent), p.dumps.string()});
    ASSERT_TRUE(p.wait_for_socket());
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(p.child.running()) << "the agent still runs";
    ::kill(agent, SIGKILL);
    EXPECT_EQ(p.child.wait_exit(4s), 0);
    EXPECT_FALSE(fs::exists(p.socket));
    ::waitpid(agent, nullptr, 0);
}

TEST(DumpServiceProgram, without_a_process_id_it_keeps_serving) {
    Program p;
    // This text does not parse as a process id, so the service has no agent whose end could stop
    // it.
    p.start({p.socket, "-1234", p.dumps.string()});
    ASSERT_TRUE(p.wait_for_socket());
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(p.child.running());
    auto c = dump_protocol::DumpClient::connect(p.socket);
    ASSERT_TRUE(c);
    c->set_timeout(2s);
    EXPECT_TRUE(c->ping());
}

TEST(DumpServiceProgram, each_dump_request_writes_one_private_file_and_one_line) {
    Program p;
    p.start({p.socket, std::to_string(::getpid()), p.dumps.string()});
    ASSERT_TRUE(p.wait_for_socket());
    struct stat st {};
    ASSERT_EQ(::stat(p.socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (int i = 0; i < 2; ++i) {
        auto c = dump_protocol::DumpClient::connect(p.socket);
        ASSERT_TRUE(c) << c.error().text;
        c->set_timeout(10s);
        ASSERT_TRUE(c->ping());
        // The test names its own process and thread as the target, and it is also the agent being
        // watched, so the service stays up for both rounds.
        auto r =
            c->request_dump({0, static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::gettid()), 0});
        EXPECT_TRUE(r) << r.error().text;
    }
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(p.dumps)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 2u);
    std::sort(files.begin(), files.end());
    EXPECT_NE(files[0], files[1]);
    // The service is still running here, so both lines must have reached the file without waiting
    // for its exit.
    const std::string lines = read_text(p.out);
    for (const auto& f : files) {
        EXPECT_NE(lines.find("[kestro-edit-crash-handler] wrote " + f.string() + "\n"), std::string::npos) << lines;
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_GT(st.st_size, 1000);
    }
}

}  // namespace
}  // namespace kestro_vadu::dump_service

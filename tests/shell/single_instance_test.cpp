/*
 * Checks how a start claims an instance folder and ends up either as the running agent or as a
 * start that has passed its command line on. Most tests claim a fresh temporary folder, call serve
 * on the server they get, then claim the same folder again in this process to play the second
 * start. The serve callback runs on another thread while the second claim waits for its answer, so
 * what it records is shared under a lock or an atomic. The remaining tests feed the socket or the
 * decoder bad data, or make another user own the folder or the connection, which needs root.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/single_instance.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kestro_vadu::shell {
namespace {

namespace fs = std::filesystem;

// Collects what the running instance is handed.
struct Inbox {
    // Guards got while hand-overs arrive. The tests read got without it once wait_for has
    // returned, so no further hand-over may be on its way by then.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Launch> got;
    bool add(Launch l) {
        std::lock_guard lk(mu);
        got.push_back(std::move(l));
        cv.notify_all();
        // True tells the server that the launch will be acted on, which lets the second start
        // report forwarded.
        return true;
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lk(mu);
        // The predicate is tested before sleeping, so a launch added earlier is not missed. False
        // means that fewer than n came within five seconds.
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= n; });
    }
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a private
    // folder's 040700 becomes 0700.
    return st.st_mode & 07777;
}

// The caller closes the descriptor, which is returned even when the connection failed and the
// expectation was recorded.
int connect_raw(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

TEST(SingleInstance, a_second_start_hands_its_command_line_to_the_first) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "rt" / "kestro-vadu";
    // Makes only the parent, so that the claim has to create the last folder itself and the 0700
    // checked below is its own doing.
    fs::create_directories(dir.parent_path());
    Inbox inbox;

    auto first = claim_single_instance(dir, {{"kestro-vadu"}, "/"});
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(first->forwarded);
    ASSERT_TRUE(first->server);
    // Must come before the second claim: with a server that is not serving, that claim ends in an
    // error.
    first->server->serve([&](Launch l) { return inbox.add(std::move(l)); });
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(first->server->socket_path()), 0600u);

    const Launch second{{"kestro-vadu", "lmedit://open?file=42&platform=https%3A%2F%2Fx", "é"}, "/home/u/docs"};
    auto forwarded = claim_single_instance(dir, second);
    ASSERT_TRUE(forwarded.ok()) << forwarded.error().text;
    EXPECT_TRUE(forwarded->forwarded);
    EXPECT_FALSE(forwarded->server);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got[0].args, second.args);
    EXPECT_EQ(inbox.got[0].cwd, second.cwd);

    // Once the first has ended, the next start is the first again.
    const fs::path socket = first->server->socket_path();
    // Destroying the server gives up the claim and removes the socket file. The path is copied
    // beforehand because the server can't be asked for it afterwards.
    first->server.reset();
    EXPECT_FALSE(fs::exists(socket));
    auto again = claim_single_instance(dir, {{"kestro-vadu"}, "/"});
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->forwarded);
    EXPECT_TRUE(again->server);
}

TEST(SingleInstance, a_stale_socket_of_a_crashed_agent_is_replaced) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "kv";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    {
        // A socket file nobody listens on, as a killed agent leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string p = (dir / "instance.sock").string();
        std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
        // Binding creates the file and closing the descriptor doesn't remove it. As listen is
        // never called, a connection to it is refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    Inbox inbox;
    auto first = claim_single_instance(dir, {{"a"}, "/"});
    ASSERT_TRUE(first.ok() && first->server);
    first->server->serve([&](Launch l) { return inbox.add(std::move(l)); });
    // Shows that the new socket can be reached, not merely that the first claim returned a server.
    auto second = claim_single_instance(dir, {{"a", "b"}, "/"});
    ASSERT_TRUE(second.ok() && second->forwarded);
    ASSERT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstance, a_folder_open_to_others_is_made_private_and_a_foreign_one_is_not_used) {
    testing::TempDir tmp;
    const fs::path open_dir = tmp.path() / "open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
    // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022; chmod sets it in
    // full.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    auto claim = claim_single_instance(open_dir, {{"a"}, "/"});
    ASSERT_TRUE(claim.ok() && claim->server);
    EXPECT_EQ(mode_of(open_dir), 0700u);

    if (::getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    const fs::path foreign = tmp.path() / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    // Root is not held back by the 0700 mode, so the refusal has to come from the owner.
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    testing::LogCapture log;
    auto refused = claim_single_instance(foreign, {{"a"}, "/"});
    // A third outcome: the claim succeeds with neither a hand-over nor a server, so callers must
    // test server before using it.
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->forwarded);
    EXPECT_FALSE(refused->server);
    EXPECT_TRUE(log.contains("[STARTUP] Single-instance check unavailable:"));
    EXPECT_FALSE(fs::exists(foreign / "instance.lock"));
}

// Another local user made the folder of the name the agent once used in the
// shared temporary folder ("kestro-vadu-<uid>") before the agent's first
// start. Both starts still meet in a private folder: the runtime folder when
// it is the user's alone, else the data folder's, and the second hands its
// request to the first.
TEST(SingleInstance, a_folder_of_the_old_name_made_by_another_user_does_not_stop_the_hand_over) {
    const struct {
        const char* what;
        bool private_runtime;
    } cases[] = {
        {"a runtime folder of the user's alone", true},
        {"no runtime folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir tmp;
        testing::ScopedEnv env;
        const fs::path shared = tmp.path() / "tmp";
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms(01777));
        env.set("TMPDIR", shared.string());
        // Skipping leaves the whole test, so without root neither case runs.
        if (!testing::hand_to_another_user(shared / ("kestro-vadu-" + std::to_string(::getuid()))))
            GTEST_SKIP() << "needs root to hand a folder to another user";
        const fs::path run = tmp.path() / "run";
        fs::create_directories(run);
        fs::permissions(run, fs::perms(0700));
        // In the second case the run folder still exists but the variable doesn't name it, so the
        // fallback has to be chosen.
        env.set("XDG_RUNTIME_DIR", c.private_runtime ? std::optional<std::string>(run.string()) : std::nullopt);
        const fs::path fallback = tmp.path() / "data" / "Temp";
        fs::create_directories(fallback.parent_path());

        Inbox inbox;
        auto first = claim_single_instance(default_instance_dir(fallback), {{"kestro-vadu"}, "/"});
        ASSERT_TRUE(first.ok() && first->server);
        first->server->serve([&](Launch l) { return inbox.add(std::move(l)); });
        // The runtime folder gets a kestro-vadu subfolder, while the fallback holds the socket
        // directly: run/kestro-vadu/instance.sock or data/Temp/instance.sock.
        EXPECT_EQ(first->server->socket_path(), (c.private_runtime ? run / "kestro-vadu" : fallback) / "instance.sock");
        // Works the folder out again, as a separate process would, so both starts must reach the
        // same answer by themselves.
        auto second = claim_single_instance(default_instance_dir(fallback), {{"kestro-vadu", "lmedit://x"}, "/"});
        ASSERT_TRUE(second.ok()) << second.error().text;
        EXPECT_TRUE(second->forwarded);
        ASSERT_TRUE(inbox.wait_for(1));
        EXPECT_EQ(inbox.got[0].args[1], "lmedit://x");
    }
}

TEST(SingleInstance, malformed_or_oversized_hand_overs_are_dropped_and_serving_goes_on) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "kv";
    Inbox inbox;
    testing::LogCapture log;
    auto first = claim_single_instance(dir, {{"a"}, "/"});
    ASSERT_TRUE(first.ok() && first->server);
    first->server->serve([&](Launch l) { return inbox.add(std::move(l)); });

    // In turn: no JSON at all, an argument that isn't a string, a cwd that isn't a string, and 2
    // MiB of data.
    for (const std::string& junk : {std::string("not json"), std::string(R"({"args":[1]})"),
                                    std::string(R"({"args":["a"],"cwd":7})"), std::string(2 << 20, 'x')}) {
        // The server may hang up before it has read the 2 MiB; MSG_NOSIGNAL turns that into a
        // failed send instead of a SIGPIPE that would end the test program. Shutting down the
        // writing side marks the end of the message.
        const int fd = connect_raw(first->server->socket_path());
        ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char c;
        // Waits for the server to close the connection, be it an orderly end (0) or a reset (-1).
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        ::close(fd);
    }
    auto good = claim_single_instance(dir, {{"a", "lmedit://x"}, "/"});
    ASSERT_TRUE(good.ok() && good->forwarded);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.got.size(), 1u);
    EXPECT_EQ(inbox.got[0].args[1], "lmedit://x");
    // One line for each of the four bad messages and none for the good one.
    EXPECT_EQ(log.count("[STARTUP] Dropped"), 4u);
}

TEST(SingleInstance, a_first_that_does_not_answer_is_an_error_not_a_second_agent) {
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "kv";
    // The lock is held but nobody serves the socket.
    auto first = claim_single_instance(dir, {{"a"}, "/"});
    ASSERT_TRUE(first.ok() && first->server);
    const auto start = std::chrono::steady_clock::now();
    auto second = claim_single_instance(dir, {{"a"}, "/"});
    EXPECT_FALSE(second.ok());
    // Bounds the time the failed claim took; it can't interrupt a claim that never returns.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(SingleInstance, a_hand_over_nobody_will_act_on_is_not_confirmed) {
    // The running agent is shutting down: it must not answer "ok" to a
    // command line it will drop.
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "kv";
    auto first = claim_single_instance(dir, {{"a"}, "/"});
    ASSERT_TRUE(first.ok() && first->server);
    std::atomic<int> offered{0};
    first->server->serve([&](Launch) {
        ++offered;
        return false;
    });
    auto second = claim_single_instance(dir, {{"a", "lmedit://x"}, "/"});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "the running agent did not confirm the hand-over");
    // The refused launch was offered once: the second start didn't send it again.
    EXPECT_EQ(offered.load(), 1);
}

TEST(SingleInstance, a_peer_of_another_user_is_refused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "kv";
    Inbox inbox;
    testing::LogCapture log;
    auto first = claim_single_instance(dir, {{"a"}, "/"});
    ASSERT_TRUE(first.ok() && first->server);
    first->server->serve([&](Launch l) { return inbox.add(std::move(l)); });
    // Let the other user reach the socket, so that only the peer check
    // stands between it and the agent.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    // Connecting needs search permission on the folders and write permission on the socket. This
    // is done after the claim, since claiming makes an open folder private again.
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(first->server->socket_path().c_str(), 0777), 0);

    // Built before the fork because encoding allocates memory, which the child of a threaded
    // process must not do.
    const std::string message = encode_launch({{"a", "lmedit://from-another-user"}, "/"});
    const std::string socket = first->server->socket_path().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The group is changed first, since the process may no longer change it once it has given up
    // root.
    if (child == 0) {
        // Only plain system calls here: this process was forked from a
        // threaded one.
        if (::setgid(12345) != 0 || ::setuid(12345) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
        (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char reply[8];
        // A server that hangs up without answering gives 0 or an error, and both count as refused.
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        ::_exit(n > 0 ? 1 : 0);  // any answer is a confirmation
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no other user, 4: could not connect, 1: confirmed";
    // Waits the full five seconds when all is well. The child's exit status shows only that no
    // answer came; this shows that the launch wasn't delivered either.
    EXPECT_FALSE(inbox.wait_for(1));
    EXPECT_TRUE(log.contains("[STARTUP] Refused a second-instance hand-over from another user"));
}

TEST(SingleInstance, hand_over_messages_round_trip) {
    // The quotes and the space would break a format that didn't escape or delimit its strings.
    const Launch l{{"kestro-vadu", "--x", "lmedit://open?a=1&b=\"2\""}, "/tmp/some dir"};
    auto back = decode_launch(encode_launch(l));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->args, l.args);
    EXPECT_EQ(back->cwd, l.cwd);
    // A list instead of an object, no args, args that isn't a list, and a cwd that isn't a string.
    for (const char* bad : {"[]", R"({"cwd":"/"})", R"({"args":"a"})", R"({"args":[],"cwd":3})"})
        EXPECT_FALSE(decode_launch(bad).ok()) << bad;
}

}  // namespace
}  // namespace kestro_vadu::shell

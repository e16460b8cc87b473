/*
 * Runs a real DumpServer on a thread of its own, on a socket in a temporary directory, and talks
 * to it through DumpClient or through raw bytes. What the server does comes back by three ways:
 * the answers on the socket, the events its handler records under a mutex, and the requests its
 * writer callback collects. Handler calls and test code run on different threads, so tests wait
 * for events or for an answer before they look at results.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "dump_protocol/client.h"
#include "dump_protocol/server.h"
#include "dump_protocol/socket_io.h"
#include "support/temp_dir.h"

namespace kestro_vadu::dump_protocol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Records what the server tells its handler, one line per callback.
class Recorder : public DumpHandler {
public:
    explicit Recorder(fs::path dir) : dir_(std::move(dir)) {}
    // Read without the lock when a dump file is asked for, so a test sets it before it sends its
    // request.
    bool refuse_files = false;

    base::Result<DumpFile> create_dump_file() override {
        if (refuse_files) return base::Error("no room");
        // The counter moves only when a file is granted, so the first one is dump-1.dmp. O_EXCL
        // makes the open fail rather than reuse a file already there.
        const fs::path p = dir_ / ("dump-" + std::to_string(++files_) + ".dmp");
        return DumpFile{::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600), p};
    }
    // A successful dump hands back the descriptor opened in create_dump_file, and it is closed
    // here before the event is recorded. An error carries no descriptor.
    Verdict dump_result(base::Result<DumpFile> dump) override {
        if (dump) {
            ::close(dump->fd);
            add("dump " + dump->path.filename().string());
        } else {
            add("dump error: " + dump.error().text);
        }
        return Verdict::KeepServing;
    }
    void user_message(std::uint32_t kind, std::vector<std::uint8_t> body) override {
        // The body is appended as text after a space, so an empty one leaves the space at the end,
        // as in "user 5 ".
        add("user " + std::to_string(kind) + " " + std::string(body.begin(), body.end()));
    }
    std::vector<std::uint8_t> message_buffer() override { return {}; }
    Verdict client_connected(std::size_t n) override {
        add("connected " + std::to_string(n));
        return Verdict::KeepServing;
    }
    Verdict client_disconnected(std::size_t n) override {
        add("disconnected " + std::to_string(n));
        return Verdict::KeepServing;
    }
    // Returns a copy made under the lock, so the caller can compare it while the server goes on
    // recording.
    std::vector<std::string> events() {
        std::lock_guard lk(mu_);
        return events_;
    }
    // Waits until `n` events have been recorded.
    std::vector<std::string> events(std::size_t n) {
        // Polls for about two seconds at most. After that the caller gets whatever is there, so a
        // missing event shows up as a failed comparison; more than n events may also come back.
        for (int i = 0; i < 200 && events().size() < n; ++i) std::this_thread::sleep_for(10ms);
        return events();
    }

private:
    void add(std::string e) {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(e));
    }
    fs::path dir_;
    int files_ = 0;
    std::mutex mu_;
    std::vector<std::string> events_;
};

// A server on its own thread, serving a recorder.
struct Served {
    // Declared first because path and recorder are built from it, and so destroyed last, after the
    // server whose socket lies in it.
    testing::TempDir dir;
    std::string path = (dir.path() / "dump.sock").string();
    Recorder recorder{dir.path()};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::optional<base::Result<void>> outcome;
    // Filled by the writer callback without a lock; tests read it only after request_dump has
    // returned.
    std::vector<DumpRequest> written;
    std::optional<DumpServer> server;
    std::thread thread;

    // By default the server accepts this very process, by process id and user. writer_result is
    // what every dump comes to.
    explicit Served(std::optional<pid_t> agent = ::getpid(), base::Result<void> writer_result = {},
                    uid_t uid = ::getuid()) {
        // Binding is done before the thread starts, because tests connect as soon as the
        // constructor returns. The callback copies writer_result, since the parameter is gone by
        // the time a dump is written.
        auto bound = DumpServer::bind(path, {uid, agent}, [this, writer_result](int fd, const DumpRequest& r) {
            written.push_back(r);
            if (writer_result) {
                EXPECT_EQ(::write(fd, "MDMP", 4), 4);
            }
            return writer_result;
        });
        EXPECT_TRUE(bound) << bound.error().text;
        server.emplace(std::move(*bound));
        thread = std::thread([this] {
            // Stored before ended is raised, so a test that has seen ended may read outcome.
            outcome = server->serve(recorder, stop);
            ended = true;
        });
    }
    ~Served() {
        // The flag has to come before the join, which would otherwise wait for a loop that nothing
        // ends.
        stop = true;
        thread.join();
    }
    bool wait_ended(std::chrono::milliseconds t) {
        for (auto until = std::chrono::steady_clock::now() + t; std::chrono::steady_clock::now() < until;)
            if (ended)
                return true;
            else
                std::this_thread::sleep_for(1ms);
        return ended;
    }
    DumpClient client() {
        auto c = DumpClient::connect(path);
        EXPECT_TRUE(c) << c.error().text;
        c->set_timeout(2s);
        return std::move(*c);
    }
};

// A plain socket for sending bytes the client never would.
struct RawPeer {
    int fd = -1;
    explicit RawPeer(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto addr = socket_address(path);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
        set_socket_timeouts(fd, 2000ms);
    }
    ~RawPeer() { ::close(fd); }
    // The length in the header is sent as given, whatever the body's real size, so a test can
    // announce more than it sends.
    void send(MessageHeader h, const std::string& body = "") {
        Bytes b;
        const auto head = encode_header(h);
        b.insert(b.end(), head.begin(), head.end());
        b.insert(b.end(), body.begin(), body.end());
        ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    // The next answer's bytes (empty when the server closed the connection).
    Bytes answer() {
        // A single recv could return two answers at once, so tests read the answer to one ping
        // before sending the next. A timeout also gives an empty result.
        std::uint8_t buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
};

const Bytes kPong = {3, 0, 0, 0, 0, 0, 0, 0};

TEST(DumpServer, pings_are_answered_on_the_same_connection_and_their_bodies_dropped) {
    Served s;
    auto c = s.client();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.ping()) << i;
    RawPeer raw(s.path);
    // Were "hello" left unread, its five bytes would become the start of the next header and the
    // second ping would be lost.
    raw.send({2, 5}, "hello");
    EXPECT_EQ(raw.answer(), kPong);
    raw.send({2, 0});
    EXPECT_EQ(raw.answer(), kPong) << "the ping's body was taken for a message of its own";
}

TEST(DumpServer, pongs_and_user_messages_get_no_answer_and_keep_the_connection) {
    Served s;
    RawPeer raw(s.path);
    raw.send({3, 2}, "xy");
    raw.send({4, 3}, "abc");
    // Kinds reach the handler less 4, modulo 2^32: 4 becomes 0, 9 becomes 5, and 1 wraps round to
    // 4294967293. The pong of kind 3 leaves no event.
    raw.send({9, 0});
    raw.send({1, 1}, "z");
    raw.send({2, 0});
    EXPECT_EQ(raw.answer(), kPong) << "the first answer on the connection is the ping's";
    EXPECT_EQ(s.recorder.events(4),
              (std::vector<std::string>{"connected 1", "user 0 abc", "user 5 ", "user 4294967293 z"}));
}

TEST(DumpServer, a_dump_request_is_written_acknowledged_and_its_connection_closed) {
    Served s;
    auto c = s.client();
    const DumpRequest r{0x7000, static_cast<std::uint32_t>(::getpid()), 77, 11};
    ASSERT_TRUE(c.request_dump(r));
    ASSERT_EQ(s.written.size(), 1u);
    EXPECT_EQ(s.written[0], r);
    std::ifstream f(s.dir.path() / "dump-1.dmp");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "MDMP");
    // The disconnect may be recorded after the client has its acknowledgement, hence the wait for
    // three events.
    EXPECT_EQ(s.recorder.events(3), (std::vector<std::string>{"connected 1", "dump dump-1.dmp", "disconnected 0"}));

    auto again = c.request_dump(r);
    ASSERT_FALSE(again) << "a connection serves one dump request";
    EXPECT_EQ(s.written.size(), 1u);
    // A fresh connection gets its own dump.
    auto other = s.client();
    EXPECT_TRUE(other.request_dump(r));
    EXPECT_EQ(s.written.size(), 2u);
}

TEST(DumpServer, failed_dumps_are_still_acknowledged) {
    {
        Served s(::getpid(), base::Error("No such process (os error 3)"));
        auto c = s.client();
        EXPECT_TRUE(c.request_dump({0, static_cast<std::uint32_t>(::getpid()), 1, 0}));
        // The writer returned its error without writing, so the file already created has no bytes.
        EXPECT_EQ(s.recorder.events(3)[1], "dump error: No such process (os error 3)");
        EXPECT_EQ(fs::file_size(s.dir.path() / "dump-1.dmp"), 0u) << "the file created stays, empty";
    }
    {
        Served s;
        s.recorder.refuse_files = true;
        auto c = s.client();
        EXPECT_TRUE(c.request_dump({0, static_cast<std::uint32_t>(::getpid()), 1, 0}));
        EXPECT_TRUE(s.written.empty());
        EXPECT_EQ(s.recorder.events(2), (std::vector<std::string>{"connected 1", "disconnected 0"}))
            << "no dump result without a file";
    }
}

TEST(DumpServer, a_request_for_another_process_is_refused_and_not_acknowledged) {
    Served s;
    auto c = s.client();
    // The request names process 1 while the socket's peer is this process. The client sees a
    // failed request, and the handler gets the reason as a dump error.
    auto r = c.request_dump({0, 1, 1, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "protocol error occurred: received invalid response to crash");
    EXPECT_TRUE(s.written.empty());
    EXPECT_EQ(s.recorder.events(3)[1],
              "dump error: dump request names process 1 but comes from process " + std::to_string(::getpid()));
}

TEST(DumpServer, peers_other_than_the_agent_are_turned_away) {
    // Each case gets one half of the identity wrong, so a match on process id or user alone is not
    // enough.
    struct Case {
        const char* peer;
        pid_t agent;
        uid_t uid;
    } cases[] = {
        {"another process of this user", ::getpid() + 100000, ::getuid()},
        {"the agent's process id under another user", ::getpid(), ::getuid() + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        Served s(c.agent, {}, c.uid);
        auto client = DumpClient::connect(s.path);
        // Connecting still succeeds; the refusal shows only when the ping gets no answer.
        ASSERT_TRUE(client);
        client->set_timeout(2s);
        EXPECT_FALSE(client->ping());
        // Nothing signals that an event will not come, so a late one is given 50 ms to appear.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(s.recorder.events().empty());
    }
}

TEST(DumpServer, an_empty_dump_request_ends_the_loop_with_the_field_error) {
    Served s;
    RawPeer raw(s.path);
    raw.send({0, 0});
    // The outcome may be read only once the loop has ended. Unlike an oversized body, which costs
    // just its connection, this error ends serve itself.
    ASSERT_TRUE(s.wait_ended(2s));
    ASSERT_TRUE(s.outcome.has_value());
    ASSERT_FALSE(*s.outcome);
    EXPECT_EQ(s.outcome->error().text, "type is too big (8) for 0");
    EXPECT_TRUE(raw.answer().empty());
}

TEST(DumpServer, a_body_above_the_limit_drops_the_connection) {
    Served s;
    RawPeer raw(s.path);
    // Only one byte follows the header, so it is the announced length that exceeds the limit, not
    // the data sent.
    raw.send({4, kMaxBodyLength + 1}, "x");
    EXPECT_TRUE(raw.answer().empty());
    EXPECT_EQ(s.recorder.events(2), (std::vector<std::string>{"connected 1", "disconnected 0"}));
    auto c = s.client();
    EXPECT_TRUE(c.ping()) << "the server goes on";
}

TEST(DumpServer, the_stop_flag_ends_the_loop_and_closes_connections) {
    Served s;
    RawPeer raw(s.path);
    // The answered ping proves that the connection is being served before the flag is raised.
    raw.send({2, 0});
    ASSERT_EQ(raw.answer(), kPong);
    s.stop = true;
    ASSERT_TRUE(s.wait_ended(1s));
    ASSERT_TRUE(*s.outcome);
    EXPECT_TRUE(raw.answer().empty());
}

TEST(DumpServer, binding_replaces_a_stale_file_with_a_private_socket_removed_on_release) {
    testing::TempDir dir;
    const std::string path = (dir.path() / "s.sock").string();
    std::ofstream(path) << "left by an earlier run";
    {
        // The writer can be empty because serve is never called here.
        auto server = DumpServer::bind(path, {::getuid(), std::nullopt}, {});
        ASSERT_TRUE(server) << server.error().text;
        struct stat st {};
        // lstat looks at the path itself, so a symbolic link to a socket would not pass.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(fs::exists(path));

    const std::string too_long = (dir.path() / std::string(120, 'a')).string();
    auto refused = DumpServer::bind(too_long, {::getuid(), std::nullopt}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "specified path is too long");
    auto no_client = DumpClient::connect(too_long);
    ASSERT_FALSE(no_client);
    EXPECT_EQ(no_client.error().text, "specified path is too long");
}

}  // namespace
}  // namespace kestro_vadu::dump_protocol

// The dump service's end of the dump socket, reading whatever a peer sends:
// the input is the byte stream of one connection, after which the peer
// stops sending. What the server does matches the framing message by
// message: each complete ping gets one pong, in order; a user message
// reaches the handler with its kind and body; a complete dump request is
// the connection's last message (written and acknowledged when it names
// the sender, refused and not acknowledged otherwise, the loop's error
// when too short); an announced body above the limit, or a message cut
// short, ends the connection; nothing is answered beyond that.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "dump_protocol/messages.h"
#include "dump_protocol/server.h"

namespace protocol = kestro_vadu::dump_protocol;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct Expected {
    std::size_t pongs = 0;
    std::vector<std::pair<std::uint32_t, Bytes>> user;
    std::optional<protocol::DumpRequest> written;  // and acknowledged
    bool refused = false;
    bool loop_error = false;
};

// The framing, read off the whole input.
Expected expected_of(const std::uint8_t* data, std::size_t size) {
    Expected e;
    std::size_t at = 0;
    while (size - at >= protocol::kHeaderSize) {
        const auto h = protocol::decode_header(std::span<const std::uint8_t, protocol::kHeaderSize>(data + at, 8));
        if (h.length > protocol::kMaxBodyLength || size - at - protocol::kHeaderSize < h.length) break;
        const Bytes body(data + at + 8, data + at + 8 + h.length);
        at += protocol::kHeaderSize + h.length;
        if (h.kind == static_cast<std::uint32_t>(protocol::MessageKind::Ping)) {
            ++e.pongs;
        } else if (h.kind == static_cast<std::uint32_t>(protocol::MessageKind::DumpRequest)) {
            auto r = protocol::decode_dump_request(body);
            if (!r)
                e.loop_error = true;
            else if (static_cast<pid_t>(r->process_id) == ::getpid())
                e.written = *r;
            else
                e.refused = true;
            break;
        } else if (h.kind != static_cast<std::uint32_t>(protocol::MessageKind::Pong)) {
            e.user.emplace_back(h.kind - protocol::kFirstUserKind, body);
        }
    }
    return e;
}

struct Handler final : protocol::DumpHandler {
    std::vector<std::pair<std::uint32_t, Bytes>> user;
    int results = 0, failures = 0, connected = 0;
    kestro_vadu::base::Result<protocol::DumpFile> create_dump_file() override {
        return protocol::DumpFile{::open("/dev/null", O_WRONLY | O_CLOEXEC), "/dev/null"};
    }
    protocol::Verdict dump_result(kestro_vadu::base::Result<protocol::DumpFile> dump) override {
        ++results;
        if (dump)
            ::close(dump->fd);
        else
            ++failures;
        return protocol::Verdict::KeepServing;
    }
    void user_message(std::uint32_t kind, Bytes body) override { user.emplace_back(kind, std::move(body)); }
    // A buffer with stale bytes in it, as a reused one would have.
    Bytes message_buffer() override { return Bytes(16, 0xee); }
    protocol::Verdict client_connected(std::size_t) override {
        ++connected;
        return protocol::Verdict::KeepServing;
    }
    protocol::Verdict client_disconnected(std::size_t) override { return protocol::Verdict::Stop; }
};

std::vector<protocol::DumpRequest> g_written;
char g_dir[] = "/tmp/kv-dump-server-fuzz-XXXXXX";

// One server for the whole run; its socket and folder go at the end.
protocol::DumpServer& server() {
    static protocol::DumpServer* s = [] {
        if (::mkdtemp(g_dir) == nullptr) std::abort();
        std::atexit([] { ::rmdir(g_dir); });
        auto bound = protocol::DumpServer::bind(std::string(g_dir) + "/d.sock", {::getuid(), ::getpid()},
                                                [](int, const protocol::DumpRequest& r) {
                                                    g_written.push_back(r);
                                                    return kestro_vadu::base::Result<void>{};
                                                });
        if (!bound) std::abort();
        static protocol::DumpServer kept(std::move(*bound));
        return &kept;
    }();
    return *s;
}

void send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole stream waits in the socket before the server reads it, and
    // so do the server's answers before the test reads them.
    if (size > 96 * 1024) return 0;
    const Expected e = expected_of(data, size);
    if (e.pongs > 64) return 0;

    protocol::DumpServer& s = server();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto addr = protocol::socket_address(s.socket_path());
    if (fd < 0 || !addr || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) std::abort();
    send_all(fd, data, size);
    ::shutdown(fd, SHUT_WR);

    Handler h;
    g_written.clear();
    const std::atomic<bool> stop{false};
    const auto outcome = s.serve(h, stop);

    Bytes answers;
    std::uint8_t buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answers.insert(answers.end(), buf, buf + n);
    ::close(fd);

    Bytes expected_answers;
    for (std::size_t i = 0; i < e.pongs; ++i) {
        const auto pong = protocol::encode_header({static_cast<std::uint32_t>(protocol::MessageKind::Pong), 0});
        expected_answers.insert(expected_answers.end(), pong.begin(), pong.end());
    }
    if (e.written) {
        const auto ack = protocol::encode_header({static_cast<std::uint32_t>(protocol::MessageKind::DumpAck), 0});
        expected_answers.insert(expected_answers.end(), ack.begin(), ack.end());
    }
    if (h.connected != 1 || answers != expected_answers || h.user != e.user) std::abort();
    if (outcome.ok() == e.loop_error) std::abort();
    if (e.written != (g_written.empty() ? std::nullopt : std::optional(g_written.front())) || g_written.size() > 1)
        std::abort();
    if (h.results != (e.written || e.refused ? 1 : 0) || h.failures != (e.refused ? 1 : 0)) std::abort();
    return 0;
}

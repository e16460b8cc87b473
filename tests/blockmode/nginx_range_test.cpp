// The block-mode download against a real HTTP server written by others:
// nginx serves the block hashes and the file from a folder of its own, and
// answers the single and multi-range requests with its own 206 and
// multipart/byteranges answers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "base/md5.h"
#include "blockmode/api.h"
#include "support/fake_credential_store.h"
#include "support/temp_dir.h"
#include "support/transfer_fixture.h"

extern char** environ;

namespace kestro_vadu::blockmode {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr std::size_t kMiB = 1'048'576;

// The port in the zeroed address is 0, so the system picks a free one and getsockname reads it
// back. It is only free until someone else takes it after the close, which is why a start can fail
// and be repeated.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

bool accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// nginx in the foreground, one process, everything under its own prefix.
class Nginx {
public:
    explicit Nginx(const std::filesystem::path& prefix) : prefix_(prefix) {
        std::filesystem::create_directories(prefix / "tmp");
        // Each try writes the configuration anew with a fresh port. After five failures pid_ is
        // still -1, which the owner sees through running().
        for (int tries = 0; tries < 5 && pid_ <= 0; ++tries) start();
    }
    // Waits for the process after the signal, so that no zombie stays behind and nginx no longer
    // uses its folder when that is removed.
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // The object owns a process. A copy would signal and wait for the same pid a second time.
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return pid_ > 0; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string error_log() const { return testing::read_file(prefix_ / "error.log"); }

private:
    void start() {
        port_ = free_port();
        const std::string p = prefix_.string();
        // The stream is a temporary, closed at the end of this statement, so the configuration is
        // complete on disk before nginx is started. Without a daemon or a master process, the pid
        // that was spawned is the server itself, and stopping it stops everything.
        std::ofstream(prefix_ / "nginx.conf")
            << "daemon off;\nmaster_process off;\npid " << p << "/nginx.pid;\n"
            << "error_log " << p << "/error.log warn;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n"
            << "  client_body_temp_path " << p << "/tmp;\n"
            << "  proxy_temp_path " << p << "/tmp;\n"
            << "  fastcgi_temp_path " << p << "/tmp;\n"
            << "  uwsgi_temp_path " << p << "/tmp;\n"
            << "  scgi_temp_path " << p << "/tmp;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
            << "    location = /api/hash/7 { default_type application/json; alias " << p << "/hashes.json; }\n"
            << "    location = /api/file/7/download { default_type "
               "application/octet-stream; alias "
            << p << "/server.bin; }\n  }\n}\n";
        std::string conf = p + "/nginx.conf", err = p + "/error.log";
        std::vector<std::string> args{kNginx, "-e", err, "-p", p, "-c", conf};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must stay unchanged until the spawn.
        // The list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, kNginx, nullptr, nullptr, argv.data(), environ) != 0) return;
        // Waits up to 250 * 20 ms, about five seconds, for the port to answer. Only then is pid_
        // set, so running() means that requests can be made.
        for (int i = 0; i < 250; ++i) {
            if (accepts(port_)) {
                pid_ = pid;
                return;
            }
            int status = 0;
            // With WNOHANG the call returns 0 while nginx is still starting, and its pid once it
            // has ended.
            if (::waitpid(pid, &status, WNOHANG) == pid) return;  // exited: the port was taken, try another
            ::usleep(20'000);
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    std::filesystem::path prefix_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class NginxRanges : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the empty nginx_ and api_ are
        // never used.
        if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
        // Different seeds give blocks with different hashes, so no block can stand in for another.
        // With the last 1000 bytes the file has 4 * 1,048,576 + 1000 = 4,195,304 bytes.
        for (std::uint32_t i = 0; i < 4; ++i) blocks_.push_back(testing::random_content(kMiB, 100 + i));
        blocks_.push_back(testing::random_content(1000, 200));
        std::string server_file;
        nlohmann::json hashes = nlohmann::json::array();
        for (const auto& b : blocks_) {
            server_file += b;
            hashes.push_back(base::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
        }
        server_file_ = server_file;
        testing::write_file(dir_.path() / "www/server.bin", server_file);
        testing::write_file(dir_.path() / "www/hashes.json", nlohmann::json{{"hashes", hashes}}.dump());
        nginx_.emplace(dir_.path() / "www");
        ASSERT_TRUE(nginx_->running()) << nginx_->error_log();
        api_.emplace(nginx_->base_url());
        api_->set_tokens("token");
    }

    // The id "7" must agree with the two locations in the nginx configuration. Size and MD5 are
    // those of the complete server file, whatever the local file holds.
    base::Result<void> refresh(const std::filesystem::path& local) {
        auto md5 =
            base::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(server_file_.data()), server_file_.size()));
        return download_blocks(*api_, "7", local, server_file_.size(), md5);
    }

    testing::FakeCredentialStore keyring_;
    testing::TempDir dir_;
    std::vector<std::string> blocks_;
    std::string server_file_;
    // Members are destroyed in reverse order, so the client goes first, then nginx is stopped, and
    // only then does dir_ go. Keep nginx_ below dir_.
    std::optional<Nginx> nginx_;
    std::optional<api::ApiClient> api_;
};

// Only the 1000 bytes from 4,194,304 on are missing.
TEST_F(NginxRanges, a_single_range_answer_completes_the_file) {
    auto local = dir_.path() / "local/a.bin";
    testing::write_file(local, blocks_[0] + blocks_[1] + blocks_[2] + blocks_[3]);
    auto done = refresh(local);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(testing::read_file(local), server_file_);
}

// Blocks 1 and 3 are missing, two gaps with block 2 between them, so one range cannot cover them
// without fetching known bytes. Block 2 also moves from 1 MiB to 2 MiB, and block 4 from 2 MiB to
// 4 MiB.
TEST_F(NginxRanges, a_multipart_byteranges_answer_fills_every_gap) {
    auto local = dir_.path() / "local/b.bin";
    testing::write_file(local, blocks_[0] + blocks_[2] + blocks_[4]);
    auto done = refresh(local);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(testing::read_file(local), server_file_);
}

TEST_F(NginxRanges, a_file_rebuilt_from_nothing_is_one_range) {
    auto local = dir_.path() / "local/c.bin";
    // Only the folder exists, not the file, so there is nothing to copy from and the whole file is
    // a single gap.
    std::filesystem::create_directories(local.parent_path());
    auto done = refresh(local);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(testing::read_file(local), server_file_);
    // The finished file must be the only entry in the folder, so no working file is left beside
    // it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "local"), {}), 1);
}

}  // namespace
}  // namespace kestro_vadu::blockmode

// The credential store against a real Secret Service: each test program run
// starts its own session bus and gnome-keyring-daemon (with an unlocked login
// keyring in a throwaway home) and stops both by pid at the end.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/credential_store.h"
#include "secure_storage/credentials.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

// Handed to each spawned program as its environment, so a setenv reaches only the programs started
// after it.
extern char** environ;

namespace kestro_vadu::secure_storage {
namespace {

// An end that was not asked for stays -1. The caller owns the others and closes them, and reaps
// the process with wait_exit or stop.
struct Child {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
};

// Starts a program found through PATH, with its standard input or output on a pipe where asked.
// The pipes are close-on-exec, so the child keeps only the copies that dup2 makes on descriptors 0
// and 1.
Child spawn(const std::vector<std::string>& argv, bool pipe_in, bool pipe_out) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe_in) {
        if (pipe2(in, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    }
    if (pipe_out) {
        if (pipe2(out, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    Child c;
    // posix_spawnp returns its error instead of setting errno. A failed start is turned into pid
    // -1, which callers check and stop ignores.
    if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pipe_in) {
        close(in[0]);
        c.in = in[1];
    }
    // The parent's copy of the write end must go, or a reader would never see end of file after
    // the child has exited.
    if (pipe_out) {
        close(out[1]);
        c.out = out[0];
    }
    return c;
}

// Gives the exit code, or 128 plus the signal number for a process ended by a signal, so a SIGTERM
// (15) gives 143. The wait is repeated when a signal handler interrupts it.
int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t pid) {
    // To kill, 0 means the caller's whole process group and -1 every process it may signal, so a
    // child that never started must not get that far.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    wait_exit(pid);
}

// Reads one byte at a time, so nothing after the newline is taken from the pipe. At end of file it
// returns what it has, which may be empty.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

// One bus and one keyring daemon serve the whole suite, found through environment variables of
// this process. The tests share the stored entries too, which is why SetUp clears them.
class Keyring : public ::testing::Test {
public:
    // The order matters: the folders and variables come first because both daemons inherit them,
    // then the bus, whose address the keyring daemon needs, and last a wait until the service
    // answers.
    static void SetUpTestSuite() {
        home_ = new testing::TempDir();
        auto run = home_->path() / "run";
        std::filesystem::create_directories(run);
        chmod(run.c_str(), 0700);
        setenv("HOME", home_->path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);

        // With --nofork the spawned pid stays that of the bus itself, so stop can end it later.
        // The address comes back as one line on the pipe.
        Child bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, false, true);
        ASSERT_GT(bus.pid, 0) << "dbus-daemon cannot be started";
        bus_pid_ = bus.pid;
        std::string address = read_line(bus.out);
        close(bus.out);
        ASSERT_FALSE(address.empty());
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        // A newline on standard input: the (empty) password that creates and
        // unlocks the login keyring.
        Child keyring =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, true, false);
        ASSERT_GT(keyring.pid, 0) << "gnome-keyring-daemon cannot be started";
        keyring_pid_ = keyring.pid;
        ASSERT_EQ(write(keyring.in, "\n", 1), 1);
        close(keyring.in);

        // Only a "no entry" answer for a name that was never stored shows that the service is up
        // and the keyring unlocked; other answers lead to another try. 250 tries 20 ms apart allow
        // about five seconds.
        auto backend = platform::make_system_credential_backend();
        for (int i = 0; i < 250; ++i) {
            auto r = backend->read("kv-probe", "probe");
            auto* err = std::get_if<platform::CredentialError>(&r);
            if (err && err->no_entry) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the Secret Service did not come up";
    }

    // The keyring daemon goes before the bus it talks on, and the home folder last, once neither
    // can still write to it.
    static void TearDownTestSuite() {
        stop(keyring_pid_);
        stop(bus_pid_);
        delete home_;
        home_ = nullptr;
    }

protected:
    void SetUp() override {
        // Each test starts from an empty store.
        (void)save_all_credentials({});
        // load_all_credentials moves a legacy entry into the current one, so one left by an
        // earlier test would turn up as accounts in the next.
        auto legacy = platform::CredentialEntry::open(credential_backend(), std::string(kLegacyService), "credentials");
        (void)std::get<platform::CredentialEntry>(legacy).remove();
    }

    // Opens the raw entry beneath the store functions, so a test can see or plant exactly what the
    // keyring holds.
    static platform::CredentialEntry entry(std::string_view service) {
        auto e = platform::CredentialEntry::open(credential_backend(), std::string(service), "credentials");
        return std::get<platform::CredentialEntry>(e);
    }

    static inline testing::TempDir* home_ = nullptr;
    static inline pid_t bus_pid_ = -1;
    static inline pid_t keyring_pid_ = -1;
};

Credentials account(std::string platform, std::string token) {
    Credentials c;
    c.platform = std::move(platform);
    c.access_token = std::move(token);
    c.refresh_token = "rt-1";
    c.created_at = 1234;
    return c;
}

TEST_F(Keyring, StoresAndReadsTheAccountList) {
    auto a = account("https://a.example", "tok-a");
    auto b = account("https://b.example", "tok-b");
    ASSERT_TRUE(save_credentials(a));
    ASSERT_TRUE(save_credentials(b));

    auto raw = entry(kService).read();
    ASSERT_TRUE(std::holds_alternative<std::string>(raw));
    // The blob lists the accounts in the order they were saved, so the second save must append to
    // the first.
    EXPECT_EQ(std::get<std::string>(raw), encode_credentials_blob({a, b}));

    auto list = load_all_credentials();
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_EQ(*list, (std::vector<Credentials>{a, b}));
    EXPECT_TRUE(has_paired_accounts());
}

TEST_F(Keyring, MovesTheLegacyEntryOver) {
    testing::LogCapture log;
    auto a = account("https://a.example", "1");
    auto b = account("https://b.example", "2");
    // write returns an error or nothing, so false means that the entry was stored.
    ASSERT_FALSE(entry(kLegacyService).write(encode_credentials_blob({a, b})));

    auto list = load_all_credentials();
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_EQ(list->size(), 2u);
    EXPECT_TRUE(log.contains("Migrated 2 paired account(s)"));
    auto legacy = entry(kLegacyService).read();
    ASSERT_TRUE(std::holds_alternative<platform::CredentialError>(legacy));
    EXPECT_TRUE(std::get<platform::CredentialError>(legacy).no_entry);
    EXPECT_TRUE(std::holds_alternative<std::string>(entry(kService).read()));
}

// Removing the last account must delete the entry itself, not leave a blob with an empty list.
TEST_F(Keyring, AnEmptyListLeavesNoEntry) {
    ASSERT_TRUE(save_credentials(account("https://a.example", "1")));
    ASSERT_TRUE(remove_credentials("https://a.example"));
    auto raw = entry(kService).read();
    ASSERT_TRUE(std::holds_alternative<platform::CredentialError>(raw));
    EXPECT_TRUE(std::get<platform::CredentialError>(raw).no_entry);
    // Deleting what is already gone is still fine.
    EXPECT_TRUE(save_all_credentials({}));
    EXPECT_FALSE(has_paired_accounts());
}

TEST_F(Keyring, RefusesTooLongTextsBeforeWriting) {
    ASSERT_TRUE(save_credentials(account("https://a.example", "1")));
    std::string before = std::get<std::string>(entry(kService).read());
    auto big = account("https://b.example", std::string(1300, 'x'));
    auto r = save_credentials(big);
    ASSERT_FALSE(r);
    // rfind from position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().text.rfind("keyring error: ", 0), 0u);
    EXPECT_EQ(std::get<std::string>(entry(kService).read()), before);
}

TEST_F(Keyring, ALockedKeyringIsAnErrorNotAnEmptyStore) {
    ASSERT_TRUE(save_credentials(account("https://a.example", "1")));
    Child lock = spawn(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
         "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"},
        false, false);
    ASSERT_GT(lock.pid, 0);
    // gdbus exits after the reply to the Lock call, so the keyring is locked before the load
    // below.
    ASSERT_EQ(wait_exit(lock.pid), 0);

    auto list = load_all_credentials();
    ASSERT_FALSE(list);
    EXPECT_NE(list.error().text.find("keyring error: the keyring is locked"), std::string::npos) << list.error().text;
    EXPECT_FALSE(has_paired_accounts());
    EXPECT_FALSE(save_credentials(account("https://b.example", "2")));

    // Unlocking needs the password; the daemon takes it from a prompt we do
    // not have, so the rest of the suite starts again from a fresh daemon.
    stop(keyring_pid_);
    Child keyring =
        spawn({"gnome-keyring-daemon", "--foreground", "--replace", "--unlock", "--components=secrets"}, true, false);
    // TearDownTestSuite stops the pid held here, so it must be that of the new daemon.
    keyring_pid_ = keyring.pid;
    ASSERT_EQ(write(keyring.in, "\n", 1), 1);
    close(keyring.in);
}

// Without any Secret Service the error says so. The check runs in a child
// process, because this process's bus connection is made once and kept.
TEST(KeyringUnavailable, SaysThatNoSecretServiceCanBeReached) {
    // The test starts its own program again with this variable set, and the child runs this
    // branch. Exit code 0 means the expected error, 2 an unexpected success and 3 another text or
    // a reported account.
    if (const char* child = std::getenv("KV_KEYRING_CHILD"); child && std::string(child) == "1") {
        auto list = load_all_credentials();
        if (list) {
            std::fprintf(stderr, "unexpected success\n");
            std::_Exit(2);
        }
        std::fprintf(stderr, "%s\n", list.error().text.c_str());
        bool ok = list.error().text.rfind("keyring error: no Secret Service can be reached", 0) == 0;
        std::_Exit(ok && !has_paired_accounts() ? 0 : 3);
    }
    testing::TempDir dir;
    std::string address = "unix:path=" + (dir.path() / "no-bus").string();
    std::string self(4096, '\0');
    // readlink adds no terminating zero, so the returned length is used to cut the buffer down to
    // the path.
    ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
    ASSERT_GT(n, 0);
    self.resize(static_cast<std::size_t>(n));

    setenv("KV_KEYRING_CHILD", "1", 1);
    const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The value is copied because the setenv below may invalidate the pointer; after that old_bus
    // only tells whether the variable was set.
    std::string saved = old_bus ? old_bus : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The filter leaves out the Keyring suite, so the child starts no daemons and makes its first
    // bus connection to a socket that does not exist.
    Child c = spawn({self, "--gtest_filter=KeyringUnavailable.SaysThatNoSecretServiceCanBeReached"}, false, false);
    unsetenv("KV_KEYRING_CHILD");
    if (old_bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_GT(c.pid, 0);
    EXPECT_EQ(wait_exit(c.pid), 0);
}

}  // namespace
}  // namespace kestro_vadu::secure_storage

// The file-in-use probe: its order of tests as rules over a fake probe, and
// the Linux probe against real processes that hold, lock or write a file.
#include "watcher/in_use_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/local_user.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/fake_holders.h"
#include "support/temp_dir.h"
#include "watch_folder.h"

namespace kestro_vadu::watcher {
namespace {

namespace fs = std::filesystem;
namespace kt = kestro_vadu::testing;
using platform::FileHolder;

TEST(OwnerFileNames, PrefixesAreComparedByteForByte) {
    struct Case {
        const char* name;
        bool office, lock;
    } cases[] = {
        {"~$", true, false},      {"~$Report.docx", true, false}, {"~", false, false},
        {"x~$doc", false, false}, {".~lock.", false, true},       {".~lock.doc.odt#", false, true},
        {".~lock", false, false}, {".~LOCK.doc#", false, false},  {"doc.odt", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_office_owner_name(c.name), c.office) << c.name;
        EXPECT_EQ(is_lock_owner_name(c.name), c.lock) << c.name;
    }
}

TEST(OwnerFiles, TheTextNamesTheHoldersLoginAndHost) {
    const struct {
        const char* text;
        std::optional<std::pair<std::string, std::string>> holder;
    } cases[] = {
        {",alice,desk,27.12.2026 13:10,file:///home/alice/.config/office;", {{"alice", "desk"}}},
        {"Alice Doe,alice,desk.example.org,27.12.2026 13:10,file:///p;", {{"alice", "desk.example.org"}}},
        {"Doe\\, Alice,alice,desk,27.12.2026 13:10,;", {{"alice", "desk"}}},
        {",al\\;ice,desk,27.12.2026 13:10,;", {{"al;ice", "desk"}}},
        {",alice,desk,27.12.2026 13:10", {{"alice", "desk"}}},
        {",,desk,27.12.2026 13:10,;", std::nullopt},
        {",alice,,27.12.2026 13:10,;", std::nullopt},
        {",alice,desk;,27.12.2026 13:10,;", std::nullopt},
        {"alice", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = parse_owner_file(c.text);
        ASSERT_EQ(got.has_value(), c.holder.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->user, c.holder->first) << c.text;
            EXPECT_EQ(got->host, c.holder->second) << c.text;
        }
    }
}

// Only the owner file an office wrote for this document, for this user on
// this computer, since the time asked about, marks it open here.
TEST(OwnerFiles, OnlyTheDocumentsOwnFreshOwnerFileMarksItOpenHere) {
    const std::string login = platform::login_name();
    const std::string host = platform::host_name();
    const auto launched = std::chrono::system_clock::now();
    const struct {
        const char* what;
        std::string name;
        std::string text;
        std::chrono::seconds written_before_launch;
        bool marks;
    } cases[] = {
        {"written for it after the launch", ".~lock.doc.odt#", "," + login + "," + host + ",d,p;", {}, true},
        {"naming the host in full", ".~lock.doc.odt#", "," + login + "," + host + ".example.org,d,p;", {}, true},
        {"within the time a coarse clock keeps", ".~lock.doc.odt#", "," + login + "," + host + ",d,p;",
         std::chrono::seconds(1), true},
        {"written before the launch", ".~lock.doc.odt#", "," + login + "," + host + ",d,p;", std::chrono::seconds(60),
         false},
        {"of another computer", ".~lock.doc.odt#", "," + login + ",elsewhere,d,p;", {}, false},
        {"of another user", ".~lock.doc.odt#", ",not-" + login + "," + host + ",d,p;", {}, false},
        {"of no shape", ".~lock.doc.odt#", "locked", {}, false},
        {"of another document", ".~lock.other.odt#", "," + login + "," + host + ",d,p;", {}, false},
    };
    for (const auto& c : cases) {
        kt::TempDir dir;
        const fs::path doc = dir.path() / "doc.odt";
        kt::write_file(doc, "x");
        kt::write_file(dir.path() / c.name, c.text);
        fs::last_write_time(dir.path() / c.name,
                            fs::file_time_type::clock::from_sys(launched - c.written_before_launch));
        EXPECT_EQ(document_owner_file_present(doc, launched), c.marks) << c.what;
    }
    // Without a launch, written since the computer started; a folder or a
    // pipe of that name is no owner file (and no read blocks on it).
    kt::TempDir dir;
    const fs::path doc = dir.path() / "doc.odt";
    kt::write_file(owner_file_of(doc), "," + login + "," + host + ",d,p;");
    EXPECT_TRUE(document_owner_file_present(doc, std::nullopt));
    fs::last_write_time(owner_file_of(doc),
                        fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(0)));
    EXPECT_FALSE(document_owner_file_present(doc, std::nullopt)) << "older than the computer's start";
    fs::remove(owner_file_of(doc));
    ASSERT_EQ(::mkfifo(owner_file_of(doc).c_str(), 0600), 0);
    EXPECT_FALSE(document_owner_file_present(doc, std::nullopt));
    fs::remove(owner_file_of(doc));
    fs::create_directory(owner_file_of(doc));
    EXPECT_FALSE(document_owner_file_present(doc, std::nullopt));
}

TEST(InUseProbe, TheFirstTestThatAnswersGivesTheReason) {
    kt::TempDir dir;
    const fs::path doc = dir.path() / "doc.odt";
    kt::write_file(doc, "x");
    kt::FakeHolderProbe probe;  // the agent is pid 4242
    struct Case {
        const char* name;
        kt::FakeHolderProbe::Answer answer;
        const char* sibling;  // an entry beside the document, or null
        std::string reason;
        std::vector<std::string> holders;
    } cases[] = {
        {"named holder",
         {{{4242, "kestro-vadu", false}, {77, "LibreOffice Writer", true}}, true, true},
         nullptr,
         "in-use",
         {"LibreOffice Writer"}},
        // Only the agent itself: the exclusive open decides, and its answer
        // does not count as "in-use".
        {"only the agent", {{{4242, "kestro-vadu", false}}, true, false}, nullptr, "none", {}},
        {"nameless holder", {{{77, "", true}}, false, true}, nullptr, "write-share", {}},
        {"writer of another user", {{}, true, true}, nullptr, "write-share", {}},
        {"office owner file", {}, "~$doc.odt", "owner-file", {}},
        {"lock file", {}, ".~lock.doc.odt#", "owner-file", {}},
        {"a folder named like a lock file", {}, ".~lock.dir/", "owner-file", {}},
        {"no sign", {}, "doc.odt.bak", "none", {}},
    };
    for (const auto& c : cases) {
        probe.set(doc, c.answer);
        fs::path sibling;
        if (c.sibling) {
            sibling = dir.path() / c.sibling;
            if (sibling.filename().empty())
                fs::create_directory(sibling);
            else
                kt::write_file(sibling, "");
        }
        const InUseProbe r = probe_file_in_use(doc, probe);
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.in_use, c.reason != "none") << c.name;
        EXPECT_EQ(r.holders, c.holders) << c.name;
        if (c.sibling) fs::remove_all(sibling);
    }
}

TEST(InUseProbe, RestartManagerProbeFallsBackToTheExclusiveOpen) {
    kt::TempDir dir;
    const fs::path doc = dir.path() / "doc.odt";
    kt::FakeHolderProbe probe;
    probe.set(doc, {{{4242, "self", false}, {9, "", false}, {77, "Writer", false}, {78, "Calc", true}}, false, false});
    FileHolders named = restart_manager_probe(doc, probe);
    EXPECT_TRUE(named.in_use);
    EXPECT_EQ(named.names, (std::vector<std::string>{"Writer", "Calc"}));
    EXPECT_EQ(named.pids, (std::vector<std::uint32_t>{77, 78}));

    probe.set(doc, {{{4242, "self", false}}, true, false});
    FileHolders fallback = restart_manager_probe(doc, probe);
    EXPECT_TRUE(fallback.in_use);
    EXPECT_TRUE(fallback.names.empty());
    EXPECT_TRUE(fallback.pids.empty());
}

// ---- the Linux probe against real processes ----------------------------

// A child that opens the file as told and then waits to be killed.
class Holder {
public:
    enum class Lock { None, Read, Write };
    Holder(const fs::path& path, int open_flags, Lock lock = Lock::None) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here: the parent has threads.
            const int fd = ::open(path.c_str(), open_flags | O_CLOEXEC);
            if (fd >= 0 && lock != Lock::None) {
                struct flock fl {};
                fl.l_type = lock == Lock::Write ? F_WRLCK : F_RDLCK;
                fl.l_whence = SEEK_SET;
                if (::fcntl(fd, F_SETLK, &fl) != 0) ::_exit(3);
            }
            const char ok = fd >= 0 ? 'y' : 'n';
            [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char got = 0;
        ready_ = ::read(ready[0], &got, 1) == 1 && got == 'y';
        ::close(ready[0]);
    }
    ~Holder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

class LinuxProbe : public ::testing::Test {
protected:
    kt::WatchFolder folder;
    fs::path doc = folder.path() / "doc.odt";
    std::shared_ptr<platform::HolderProbe> probe = platform::make_system_holder_probe(std::chrono::milliseconds(0));
    void SetUp() override { kt::write_file(doc, "content"); }
};

TEST_F(LinuxProbe, HoldersLocksAndWritersOfRealProcesses) {
    struct Case {
        const char* name;
        int flags;
        Holder::Lock lock;
        bool exclusive_refused, write_refused;
    } cases[] = {
        {"open for reading", O_RDONLY, Holder::Lock::None, false, false},
        {"open for writing", O_WRONLY, Holder::Lock::None, false, true},
        {"open read-write", O_RDWR, Holder::Lock::None, false, true},
        {"read lock", O_RDONLY, Holder::Lock::Read, true, false},
        {"write lock", O_RDWR, Holder::Lock::Write, true, true},
    };
    for (const auto& c : cases) {
        Holder h(doc, c.flags, c.lock);
        ASSERT_TRUE(h.ready()) << c.name;
        auto holders = probe->holders(doc);
        ASSERT_EQ(holders.size(), 1u) << c.name;
        EXPECT_EQ(holders[0].pid, h.pid()) << c.name;
        EXPECT_EQ(holders[0].name, "test_watcher") << c.name;
        EXPECT_EQ(holders[0].writing, (c.flags & O_ACCMODE) != O_RDONLY) << c.name;
        EXPECT_EQ(probe->exclusive_open_refused(doc), c.exclusive_refused) << c.name;
        EXPECT_EQ(probe->write_open_refused(doc), c.write_refused) << c.name;
        const InUseProbe r = probe_file_in_use(doc, *probe);
        EXPECT_EQ(r.reason, "in-use") << c.name;
        EXPECT_EQ(r.holders, std::vector<std::string>{"test_watcher"}) << c.name;
    }
    // The agent's own descriptors and locks are no sign of use.
    const int own = ::open(doc.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    ASSERT_EQ(::fcntl(own, F_SETLK, &fl), 0);
    EXPECT_EQ(probe_file_in_use(doc, *probe).reason, "none");
    ::close(own);
}

TEST_F(LinuxProbe, AProcessIsNamedAsItsHoldingsAreUntilItIsGone) {
    std::uint32_t pid = 0;
    {
        Holder h(doc, O_RDONLY);
        ASSERT_TRUE(h.ready());
        pid = h.pid();
        const auto holders = probe->holders(doc);
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(probe->application_name(pid), holders[0].name);
        EXPECT_EQ(probe->application_name(pid), "test_watcher");
    }
    EXPECT_EQ(probe->application_name(pid), "");
    EXPECT_EQ(probe->application_name(0), "");
}

TEST_F(LinuxProbe, AScanServingLaterCallsNamesNoHolderThatLetTheFileGoSince) {
    // One scan serves every call for a minute here.
    auto shared = platform::make_system_holder_probe(std::chrono::minutes(1));
    const fs::path other = folder.path() / "other.odt";
    kt::write_file(other, "other");
    Holder stays(other, O_RDONLY);
    ASSERT_TRUE(stays.ready());
    auto leaves = std::make_unique<Holder>(doc, O_RDONLY);
    ASSERT_TRUE(leaves->ready());
    ASSERT_EQ(shared->holders(doc).size(), 1u);
    leaves.reset();
    // Named from the scan, it would also be taken for a holder of the next
    // new file given the old one's number (a copy just downloaded).
    EXPECT_TRUE(shared->holders(doc).empty());
    EXPECT_EQ(probe_file_in_use(doc, *shared).reason, "none");
    // One that stays is still named.
    const auto held = shared->holders(other);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].pid, stays.pid());
}

TEST_F(LinuxProbe, TheNameOnTheDiskIsResolvedAtEveryCall) {
    Holder old_inode(doc, O_RDONLY);
    ASSERT_TRUE(old_inode.ready());
    ASSERT_EQ(probe->holders(doc).size(), 1u);
    // A save by rename: a new file takes the name; the holder keeps the old.
    kt::write_file(folder.path() / "lu1.tmp", "new");
    fs::rename(folder.path() / "lu1.tmp", doc);
    EXPECT_TRUE(probe->holders(doc).empty());
    EXPECT_EQ(probe_file_in_use(doc, *probe).reason, "none");
}

TEST_F(LinuxProbe, ASharedScanStillSeesHoldersComeAndGo) {
    // Scans serve calls for 100 ms; in between, known holders are asked alone.
    auto shared = platform::make_system_holder_probe(std::chrono::milliseconds(100));
    const auto pids = [&] {
        std::vector<std::uint32_t> out;
        for (const auto& h : shared->holders(doc)) out.push_back(h.pid);
        return out;
    };
    auto first = std::make_unique<Holder>(doc, O_RDONLY);
    ASSERT_TRUE(first->ready());
    EXPECT_EQ(pids(), std::vector<std::uint32_t>{first->pid()});
    Holder second(doc, O_RDWR);
    ASSERT_TRUE(second.ready());
    first.reset();  // the first editor lets go; the second one is found
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(pids(), std::vector<std::uint32_t>{second.pid()});
    // A third holder shows within ten ages even while the second one holds.
    Holder third(doc, O_RDONLY);
    ASSERT_TRUE(third.ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(pids().size(), 2u);
}

TEST_F(LinuxProbe, AMissingFileIsInUseByItsWriteShareOpen) {
    fs::remove(doc);
    EXPECT_TRUE(probe->holders(doc).empty());
    EXPECT_TRUE(exclusive_open_probe(doc, *probe).in_use);
    const InUseProbe r = probe_file_in_use(doc, *probe);
    EXPECT_EQ(r.reason, "write-share");
    EXPECT_TRUE(r.in_use);
}

TEST_F(LinuxProbe, HoldersAreNamedByTheDesktopEntryTheyWereLaunchedFrom) {
    const fs::path entry = folder.path() / "test-editor.desktop";
    kt::write_file(entry, "[Desktop Entry]\nType=Application\nName=Test\x1b Editor\nExec=sleep %f\n");
    // The launched process itself, its direct child (a launcher script's
    // real program), and a process two levels down (a shell started from a
    // terminal that was launched from an entry).
    struct Case {
        const char* name;
        std::string script;
        std::string want;
    } cases[] = {
        {"launched", "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec sleep 30 <\"$1\"", "Test Editor"},
        {"child of launched", "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; sleep 30 <\"$1\"; :", "Test Editor"},
        {"grandchild", "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; sh -c 'sleep 30 <\"$1\"; :' sh \"$1\"; :", "sleep"},
        {"no launch pid", "exec sleep 30 <\"$1\"", "Test Editor"},
    };
    for (const auto& c : cases) {
        const fs::path file = folder.path() / (std::string(c.name) + ".odt");
        kt::write_file(file, "x");
        kt::Child child = kt::spawn({"/bin/sh", "-c", c.script, "sh", file.string()},
                                    {"PATH=/usr/bin:/bin", "GIO_LAUNCHED_DESKTOP_FILE=" + entry.string()},
                                    folder.path() / "child.log");
        // The shell may hold the file for a moment too; look at the sleep.
        std::optional<platform::FileHolder> sleeper;
        for (int i = 0; i < 100 && !sleeper; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (const auto& h : probe->holders(file))
                if (kt::read_file("/proc/" + std::to_string(h.pid) + "/comm") == "sleep\n") sleeper = h;
        }
        ASSERT_TRUE(sleeper) << c.name;
        EXPECT_EQ(sleeper->name, c.want) << c.name;
        ::kill(static_cast<pid_t>(sleeper->pid), SIGKILL);  // it may be a grandchild
    }
}

// The desktop file is named by the holder's environment, so it may be
// anything: what is not a regular file is never opened to wait or read, and
// the holder is named by its executable instead.
TEST_F(LinuxProbe, ADesktopFileThatIsNoPlainFileNeitherBlocksNorNamesTheHolder) {
    const fs::path fifo = folder.path() / "fifo.desktop";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        fs::path entry;
    } cases[] = {{"FIFO", fifo}, {"folder", folder.path()}, {"device", "/dev/zero"}};
    for (const auto& c : cases) {
        kt::Child child = kt::spawn({"/bin/sh", "-c", "exec sleep 30 <\"$1\"", "sh", doc.string()},
                                    {"PATH=/usr/bin:/bin", "GIO_LAUNCHED_DESKTOP_FILE=" + c.entry.string()},
                                    folder.path() / "child.log");
        std::atomic<bool> done = false;
        std::vector<FileHolder> holders;
        std::thread probing([&] {
            for (int i = 0; i < 200 && holders.empty(); ++i) {
                holders = probe->holders(doc);
                if (holders.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            done = true;
        });
        const bool returned = kt::eventually([&] { return done.load(); }, std::chrono::seconds(20));
        if (!returned) {
            // A reader blocked in the FIFO's open is let go by a writer.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) ::close(w);
        }
        probing.join();
        EXPECT_TRUE(returned) << c.name << ": the probe waited on the desktop file";
        ASSERT_EQ(holders.size(), 1u) << c.name;
        EXPECT_EQ(holders[0].name, "sleep") << c.name;
    }
}

}  // namespace
}  // namespace kestro_vadu::watcher

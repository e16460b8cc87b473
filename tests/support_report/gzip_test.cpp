/*
 * Compresses files in a temporary folder and checks the result by unpacking it, reading its header
 * and looking at its size, mode and error text. The fixture gives each test its own folder with
 * one source name and one target name. Several tests compress to the same target repeatedly, so
 * they also rely on an existing file being replaced.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "support/temp_dir.h"
#include "support_report/gzip.h"
#include "support_report/support_fixture.h"

namespace kestro_vadu::support_report {
namespace {

namespace fs = std::filesystem;
using testing::gunzip;
using testing::read_file;
using testing::write_file;

// The fixed seed gives the same bytes on each run. They barely compress, which the write-failure
// test needs to get past its size limit.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class Gzip : public ::testing::Test {
protected:
    fs::path src() const { return dir_.path() / "kestro-edit-2025-01-31.log"; }
    fs::path gz() const { return dir_.path() / "kestro-edit-2025-01-31.log.gz"; }
    testing::TempDir dir_;
};

TEST_F(Gzip, DecodesBackToTheSourceWithTheFixedHeader) {
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"text", "[2025-01-31 14:05:09 INFO kestro_vadu_lib] [STARTUP] Kestro Vadu 1.0.0\n"},
        {"repetitive", std::string(3 << 20, 'x')},
        {"random", random_bytes(1 << 20)},
    };
    for (const auto& c : cases) {
        write_file(src(), c.content);
        ASSERT_TRUE(gzip_file(src(), gz()).ok()) << c.what;
        const std::string out = read_file(gz());
        // A gzip file has a 10-byte header and an 8-byte trailer, so 18 bytes is the least it can
        // hold.
        ASSERT_GE(out.size(), 18u) << c.what;
        // ID1 ID2, deflate, no flags, MTIME 0, XFL 0, OS unknown.
        EXPECT_EQ(out.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10)) << c.what;
        EXPECT_EQ(gunzip(out), c.content) << c.what;
        EXPECT_EQ(read_file(src()), c.content) << "source unchanged: " << c.what;
    }
    // Level 6 on repetitive input stays small; a store-only or level-0
    // encoder would be about as large as the input.
    write_file(src(), std::string(3 << 20, 'x'));
    ASSERT_TRUE(gzip_file(src(), gz()).ok());
    // The input is 3,145,728 bytes, so this asks for better than 300 to 1.
    EXPECT_LT(fs::file_size(gz()), 10'000u);
}

// The old target is longer than the new one and has mode 0644, so leftover bytes or a reused file
// would show.
TEST_F(Gzip, TargetIsANewPrivateFileReplacingWhateverWasThere) {
    write_file(src(), "fresh");
    write_file(gz(), std::string(100'000, 'p'));  // a partial copy left by an earlier run
    ::chmod(gz().c_str(), 0644);
    ASSERT_TRUE(gzip_file(src(), gz()).ok());
    EXPECT_EQ(gunzip(read_file(gz())), "fresh");
    struct stat st {};
    ASSERT_EQ(::lstat(gz().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the name is replaced, never written through.
    const fs::path victim = dir_.path() / "victim";
    write_file(victim, "keep me");
    // create_symlink fails if the name is taken, so the previous target has to go first.
    fs::remove(gz());
    fs::create_symlink(victim, gz());
    ASSERT_TRUE(gzip_file(src(), gz()).ok());
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(gz()));
    EXPECT_EQ(gunzip(read_file(gz())), "fresh");
}

TEST_F(Gzip, FailuresNameThePathAndTheSystemsReason) {
    write_file(src(), "x");
    auto missing_source = gzip_file(dir_.path() / "nope.log", gz());
    ASSERT_FALSE(missing_source.ok());
    EXPECT_EQ(missing_source.error().text,
              "Cannot read " + (dir_.path() / "nope.log").string() + ": No such file or directory");
    // An unreadable source must not leave an empty target behind.
    EXPECT_FALSE(fs::exists(gz()));

    const fs::path nowhere = dir_.path() / "no-such-folder" / "x.gz";
    auto missing_folder = gzip_file(src(), nowhere);
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error().text, "Cannot create " + nowhere.string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST_F(Gzip, AWriteFailureLeavesThePartialTarget) {
    write_file(src(), random_bytes(4 << 20));
    // A file-size limit makes the target's writes fail part of the way.
    struct sigaction ignore {};
    // SIGXFSZ would end the test process by default; ignored, it lets the write fail with EFBIG,
    // the "File too large" expected below.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_action {};
    ::sigaction(SIGXFSZ, &ignore, &old_action);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // Only the soft limit is lowered, so it can be raised again. It applies to the whole process
    // and is restored before the first check that could leave the test.
    small.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = gzip_file(src(), gz());
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "Compression write failed: File too large");
    // The file fills right up to the limit, 262,144 bytes, and is not removed on failure.
    EXPECT_EQ(fs::file_size(gz()), 256u * 1024);
}

}  // namespace
}  // namespace kestro_vadu::support_report

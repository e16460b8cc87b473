/*
 * Tests how an installer gets from a manifest to a running program: its name is reduced to one
 * plain component, a file already there is reused or a fresh one is downloaded under a temporary
 * name, and the digest is checked before the file gets its final name and executable bit. The
 * result carries a path and an open descriptor, and the launch relies on the descriptor, so a file
 * swapped in under the name is not what runs. Most cases look at the folder, the file modes and
 * the server's request count, since the returned value alone would not show a leftover file or a
 * needless download.
 */
#include "updater/installer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/md5.h"
#include "support/eventually.h"
#include "support/fake_process_launcher.h"
#include "support/fake_server.h"
#include "support/folder_watch.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::LogCapture;
using testing::Reply;
using testing::TempDir;

std::string md5_of(std::string_view text) {
    return base::md5_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. Symbolic
// links are followed, and a missing file gives 0, which fails a comparison with 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every file left in a folder, by name.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception, so an
    // empty result also covers a folder that was never made.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Download : public ::testing::Test {
protected:
    // 300,026 bytes, long enough that a reply cut at 100,000 bytes or interrupted after 1000 ends
    // well inside the body.
    const std::string payload = "#!/bin/sh\necho installing\n" + std::string(300'000, 'x');
    TempDir dir;
    // The fixture makes neither of the two levels, so a download has to create both. The
    // initializer reads dir, which must stay declared above it.
    fs::path folder = dir.path() / "data" / "updates";
    FakeServer server;

    // The digest is that of payload whatever the server sends, so a test that serves other bytes
    // gets a mismatch unless it sets md5 itself.
    UpdateManifest manifest(std::string name = "KestroVadu-2.0.0.run", std::string path = "/dl/KestroVadu-2.0.0.run") {
        return {"2.0.0", std::move(name), md5_of(payload), server.base_url() + path, ""};
    }
    void serve(Reply reply, const std::string& path = "/dl/KestroVadu-2.0.0.run") { server.on("GET", path, reply); }
    Reply installer() const { return Reply{200, payload, "application/octet-stream", {}, {}}; }
};

TEST_F(Download, AFreshInstallerIsVerifiedMadeExecutableAndLeftUnderItsName) {
    serve(installer());
    auto path = download_installer(manifest(), folder, {});
    ASSERT_TRUE(path.ok()) << path.error().text;
    EXPECT_EQ(path->path(), folder / "KestroVadu-2.0.0.run");
    EXPECT_EQ(testing::read_file(path->path()), payload);
    EXPECT_EQ(mode_of(path->path()), 0700u);
    // The exact list also shows that the temporary file is gone.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"KestroVadu-2.0.0.run"});
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u);
}

TEST_F(Download, AnInstallerAlreadyThereWithTheRightDigestIsReusedWithoutARequest) {
    // Written without the executable bit being asked for, so the mode checked below has to come
    // from the reuse.
    testing::write_file(folder / "KestroVadu-2.0.0.run", payload);
    LogCapture log;
    auto path = download_installer(manifest(), folder, {});
    ASSERT_TRUE(path.ok()) << path.error().text;
    EXPECT_TRUE(log.contains("INFO kestro_vadu_lib::updater] [UPDATER] Reusing already downloaded installer " +
                             (folder / "KestroVadu-2.0.0.run").string()));
    EXPECT_EQ(mode_of(path->path()), 0700u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, AStaleInstallerOrAnInterruptedDownloadIsReplacedByAFreshOne) {
    serve(installer());
    testing::write_file(folder / "KestroVadu-2.0.0.run", "an older installer");
    // Longer than the real installer, 500,000 bytes against 300,026: writing over it without
    // emptying it first would leave a tail of old bytes, and appending would keep them all.
    testing::write_file(folder / "KestroVadu-2.0.0.run.download", std::string(500'000, 'j'));
    ::chmod((folder / "KestroVadu-2.0.0.run.download").c_str(), 0755);
    auto path = download_installer(manifest(), folder, {});
    ASSERT_TRUE(path.ok()) << path.error().text;
    EXPECT_EQ(testing::read_file(path->path()), payload);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"KestroVadu-2.0.0.run"});
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u);
}

TEST_F(Download, OnlyTheLastComponentOfTheNameIsUsed) {
    serve(installer());
    // Both kinds of slash separate components, whatever the system, and a "." at the end is passed
    // over, so the last row still yields the file name before it.
    for (const char* name : {"sub/dir/KestroVadu-2.0.0.run", "/abs/KestroVadu-2.0.0.run",
                             "..\\up\\KestroVadu-2.0.0.run", "a/./KestroVadu-2.0.0.run/."}) {
        // Without this the second name would find the first one's installer and reuse it, and its
        // download would go untested.
        fs::remove_all(folder);
        auto path = download_installer(manifest(name), folder, {});
        ASSERT_TRUE(path.ok()) << name << ": " << path.error().text;
        EXPECT_EQ(path->path(), folder / "KestroVadu-2.0.0.run") << name;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"KestroVadu-2.0.0.run"}) << name;
    }
}

TEST_F(Download, ANameWithoutAPlainLastComponentIsRefused) {
    struct Case {
        std::string name;
        const char* error;
    };
    // A ".." at the end is refused and not resolved to the folder above. The error quotes the name
    // with escapes: two backslashes appear as four, and the zero byte as \x00. That last name is
    // given its length of 7 because a plain literal would end at the zero byte.
    const Case cases[] = {
        {"..", "update manifest carries an unusable name \"..\""},
        {"a/..", "update manifest carries an unusable name \"a/..\""},
        {".", "update manifest carries an unusable name \".\""},
        {"/", "update manifest carries an unusable name \"/\""},
        {"\\\\", "update manifest carries an unusable name \"\\\\\\\\\""},
        {std::string("a\0b.run", 7), "update manifest carries an unusable name \"a\\x00b.run\""},
    };
    for (const auto& c : cases) {
        auto path = download_installer(manifest(c.name), folder, {});
        ASSERT_FALSE(path.ok()) << c.name;
        EXPECT_EQ(path.error().text, c.error);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, FailedDownloadsLeaveNeitherTheInstallerNorItsTemporaryFile) {
    const std::string redirect_target = server.base_url() + "/dl/other.run";
    struct Case {
        const char* what;
        Reply reply;
        std::string error_start;
    };
    const Case cases[] = {
        {"not found", Reply::empty(404), "unexpected update binary status 404"},
        {"cut in the middle", Reply{200, payload, "application/octet-stream", {}, {}, 100'000},
         "failed to download update binary: "},
        {"redirect to plain http", Reply{302, "", "text/plain", {{"Location", redirect_target}}, {}},
         "failed to download update binary: error sending request: redirect to a non-https address refused"},
        {"wrong bytes", Reply{200, payload + "!", "application/octet-stream", {}, {}},
         "downloaded installer hash mismatch: expected " + md5_of(payload) + " got " + md5_of(payload + "!")},
    };
    // The redirect's target would deliver the right bytes, so the download can fail only because
    // the redirect is refused; the count of 0 at the end confirms that it was never followed.
    server.on("GET", "/dl/other.run", installer());
    for (const auto& c : cases) {
        serve(c.reply);
        // A file of the installer's name that was there before is gone too:
        // it did not have the right digest.
        testing::write_file(folder / "KestroVadu-2.0.0.run", "an older installer");
        auto path = download_installer(manifest(), folder, {});
        ASSERT_FALSE(path.ok()) << c.what;
        // Just the start is compared, because the transport adds its own words for a broken
        // connection.
        EXPECT_EQ(path.error().text.rfind(c.error_start, 0), 0u) << c.what << ": " << path.error().text;
        EXPECT_TRUE(names_in(folder).empty()) << c.what;
    }
    EXPECT_EQ(server.count("GET", "/dl/other.run"), 0u);
}

// Wrong bytes must be found out before they look like an installer: the
// updates folder is watched through the whole download, and the temporary
// file is held open from its creation, so that its mode can still be read
// after it is gone.
TEST_F(Download, WrongBytesNeverCarryTheInstallersNameOrAnExecutableBit) {
    // Set up before the download starts, so that a name which exists just for a moment is recorded
    // too. Listing the folder afterwards could not show it.
    testing::FolderWatch watch(folder);
    ASSERT_TRUE(watch.ok());
    const fs::path temp = folder / "KestroVadu-2.0.0.run.download";
    int held = -1;
    Reply wrong{200, payload + "!", "application/octet-stream", {}, {}};
    // The callback runs once 1000 bytes are out, while the reply is still unfinished and the
    // temporary file must therefore exist.
    wrong.midway_after = 1000;
    wrong.midway = [&] {
        // The client may not have created the file yet, so opening it is tried again for up to 20
        // seconds. If it never works, held stays negative and the test fails below.
        testing::eventually([&] { return (held = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC)) >= 0; },
                            std::chrono::seconds(20));
    };
    serve(wrong);

    auto path = download_installer(manifest(), folder, {});
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().text.rfind("downloaded installer hash mismatch", 0), 0u) << path.error().text;

    EXPECT_EQ(watch.names(), std::vector<std::string>{temp.filename().string()})
        << "only the temporary file was ever made or moved in";
    ASSERT_GE(held, 0) << "the temporary file was never seen";
    struct stat st {};
    // An open descriptor keeps the file alive after its name is removed, so the last mode it had
    // can still be read here.
    ASSERT_EQ(::fstat(held, &st), 0);
    ::close(held);
    // The mask covers the execute bits of owner, group and others.
    EXPECT_EQ(st.st_mode & 0111, 0u) << "the wrong bytes were made executable";
    EXPECT_TRUE(names_in(folder).empty());
}

// What another program (or user) may have put at the installer's name
// beforehand, holding the very bytes the manifest names: none of it is
// followed, made executable or started; a fresh download takes its name,
// and the file it pointed at stays as it was.
TEST_F(Download, OnlyARegularFileOfTheUserWithNoOtherNameIsReused) {
    const fs::path target = folder / "KestroVadu-2.0.0.run";
    const fs::path outside = dir.path() / "outside.run";
    struct Case {
        const char* what;
        std::function<bool()> plant;  // false: cannot be made here
    };
    // Every planted file would pass the digest check or, like the pipe, have no content to check,
    // so it is the kind of file, its owner and its link count that must rule it out. Opening a
    // pipe for reading normally waits for a writer, so a careless open would hang here.
    const Case cases[] = {
        {"a symbolic link to a file elsewhere", [&] { return ::symlink(outside.c_str(), target.c_str()) == 0; }},
        {"a second name of a file elsewhere", [&] { return ::link(outside.c_str(), target.c_str()) == 0; }},
        {"a file of another user",
         [&] {
             // Giving a file away needs the privilege to do so. Without it the row is reported as
             // a failure, not skipped.
             testing::write_file(target, payload);
             return ::chown(target.c_str(), 65534, 65534) == 0 && ::geteuid() != 65534;
         }},
        {"a named pipe", [&] { return ::mkfifo(target.c_str(), 0600) == 0; }},
    };
    serve(installer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        testing::write_file(outside, payload);
        // A known mode without execute bits, so that a change made through either kind of link
        // shows up at the end.
        ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
        if (!c.plant()) {
            ADD_FAILURE() << "cannot plant " << c.what;
            continue;
        }
        server.clear_requests();
        auto got = download_installer(manifest(), folder, {});
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u) << "not reused";
        struct stat st {};
        // lstat looks at the name itself; stat would follow a symbolic link and report the regular
        // file behind it.
        ASSERT_EQ(::lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        struct stat checked {};
        ASSERT_EQ(::fstat(got->fd(), &checked), 0);
        EXPECT_EQ(checked.st_ino, st.st_ino) << "the descriptor holds the installer under its name";
        EXPECT_EQ(mode_of(outside), 0644u) << "the file elsewhere was made executable";
        EXPECT_EQ(testing::read_file(outside), payload);
    }
}

// A link put at the temporary name is replaced, never written through: the
// file it points at keeps its bytes.
TEST_F(Download, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
    const fs::path temp = folder / "KestroVadu-2.0.0.run.download";
    const fs::path precious = dir.path() / "precious.txt";
    struct Case {
        const char* what;
        // link and symlink both take the existing path first and the new name second, so one
        // pointer type serves both rows.
        int (*plant)(const char*, const char*);
    } cases[] = {{"a second name", ::link}, {"a symbolic link", ::symlink}};
    serve(installer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        testing::write_file(precious, "the user's own notes");
        ASSERT_EQ(c.plant(precious.c_str(), temp.c_str()), 0);
        auto got = download_installer(manifest(), folder, {});
        ASSERT_TRUE(got.ok()) << got.error().text;
        EXPECT_EQ(testing::read_file(got->path()), payload);
        EXPECT_TRUE(testing::read_file(precious) == "the user's own notes") << "written through";
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"KestroVadu-2.0.0.run"});
    }
}

// The installer under its name is replaced between the check and the start
// (by anything that can write the folder): what starts is what was checked.
TEST_F(Download, TheInstallerThatStartsIsTheOneWhoseDigestWasChecked) {
    const fs::path ran = dir.path() / "ran";
    // Each script appends its own word to the same file, so the file tells which one ran and how
    // often.
    const std::string checked = "#!/bin/sh\necho checked >> '" + ran.string() + "'\n";
    const std::string swapped = "#!/bin/sh\necho swapped >> '" + ran.string() + "'\n";
    serve(Reply{200, checked, "application/octet-stream", {}, {}});
    auto m = manifest();
    // manifest() carries the digest of the fixture's payload, which is not what is served here.
    m.md5 = md5_of(checked);
    // The real launcher, because the point is which bytes the system executes.
    auto launcher = platform::make_system_process_launcher();
    // The first round downloads; the second finds the checked bytes written back at the end of the
    // first.
    for (const char* road : {"downloaded", "reused"}) {
        SCOPED_TRACE(road);
        fs::remove(ran);
        auto installer = download_installer(m, folder, {});
        ASSERT_TRUE(installer.ok()) << installer.error().text;
        const fs::path other = folder / "other";
        testing::write_file(other, swapped);
        ASSERT_EQ(::chmod(other.c_str(), 0700), 0);
        // The rename puts a different file under the name, while the installer's descriptor still
        // refers to the one that was checked.
        fs::rename(other, installer->path());

        ASSERT_TRUE(launch_installer(*installer, *launcher).ok());
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(ran); }, std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a second program would write by now
        EXPECT_EQ(testing::read_file(ran), "checked\n");
        // The checked bytes back under the name: the next road reuses them.
        testing::write_file(installer->path(), checked);
    }
    // One request over both rounds proves that the second really took the reuse road.
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u);
}

TEST_F(Download, OnlyHttpsOrLoopbackAddressesAreUsed) {
    auto m = manifest();
    m.url = "http://updates.example/KestroVadu-2.0.0.run";
    auto path = download_installer(m, folder, {});
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().text,
              "failed to download update binary: insecure address http://updates.example/KestroVadu-2.0.0.run: "
              "updates come over https only");

    // A name that begins with a loopback address is a name: the request
    // would reach this computer all the same, so it must not be made.
    const std::string port = std::to_string(server.port());
    // The second address has the right host but a raw blank in its path, which is refused with the
    // same error. A good installer is served each time, so a request made by mistake would succeed
    // and be counted.
    for (const std::string& url : {"http://127.0.0.1.localhost:" + port + "/dl/KestroVadu-2.0.0.run",
                                   "http://127.0.0.1:" + port + "/dl/Kestro Vadu.run"}) {
        serve(installer());
        m.url = url;
        path = download_installer(m, folder, {});
        ASSERT_FALSE(path.ok()) << url;
        EXPECT_EQ(path.error().text,
                  "failed to download update binary: insecure address " + url + ": updates come over https only");
    }
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 0u);
    EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(Download, AnUpdatesFolderThatCannotBeMadeIsReported) {
    // A regular file stands where a parent folder is needed, so creating the updates folder must
    // fail.
    testing::write_file(dir.path() / "data", "a file where the data folder should be");
    auto path = download_installer(manifest(), folder, {});
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().text.rfind("failed to create update directory: ", 0), 0u) << path.error().text;
}

// The installer is run as the user: its folder is the user's alone, as
// every folder of the agent is, and one of another user is never used.
TEST_F(Download, TheUpdatesFolderIsTheUsersAlone) {
    serve(installer());
    // With this mask a folder made with default rights would be 0755, so 0700 has to be set on
    // purpose. The mask belongs to the whole process and is put back below.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(download_installer(manifest(), folder, {}).ok());
    EXPECT_EQ(mode_of(folder), 0700u) << "made private";
    fs::permissions(folder, fs::perms(0755));  // as an earlier version left it
    ASSERT_TRUE(download_installer(manifest(), folder, {}).ok());
    ::umask(old_mask);
    EXPECT_EQ(mode_of(folder), 0700u) << "found and made private";

    fs::remove_all(folder);
    // Needs the right to change owners; where that is missing, the rest of the test is skipped.
    if (!testing::hand_to_another_user(folder)) GTEST_SKIP() << "cannot give a folder away here";
    auto path = download_installer(manifest(), folder, {});
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().text,
              "failed to create update directory: " + folder.string() + " is not a folder of this user");
    EXPECT_TRUE(names_in(folder).empty());
    // The second call reused the installer, and the refused folder ended the third before any
    // request.
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u) << "only the first download";
}

TEST(LaunchInstaller, StartsTheInstallerWithTheFourSilentArguments) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "KestroVadu-2.0.0.run";
    testing::write_file(file, "#!/bin/sh\n");
    // Built straight from a path and a descriptor, without a download, so the launch is tested on
    // its own.
    const VerifiedInstaller installer(file, ::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    testing::FakeProcessLauncher launcher;
    ASSERT_TRUE(launch_installer(installer, launcher).ok());
    ASSERT_EQ(launcher.launches().size(), 1u);
    EXPECT_EQ(launcher.launches()[0].program, file);
    EXPECT_EQ(launcher.launches()[0].bytes, "#!/bin/sh\n");
    // The order is part of the comparison.
    EXPECT_EQ(launcher.launches()[0].args,
              (std::vector<std::string>{"/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES", "/CLOSEAPPLICATIONS"}));

    launcher.fail_with("Permission denied");
    auto r = launch_installer(installer, launcher);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "failed to launch installer " + file.string() + ": Permission denied");
}

}  // namespace
}  // namespace kestro_vadu::updater

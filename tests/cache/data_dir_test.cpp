// Where the data folder is, and its move from the previous product's folder.
#include "cache/data_dir.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/md5.h"
#include "cache/cache_folders.h"
#include "cache/cleanup.h"
#include "cache/local_files.h"
#include "cache/registry.h"
#include "cache_test_util.h"

namespace kestro_vadu::cache {
namespace {

using namespace test;

// The tests put folders or files at target() and legacy() and then ask for the data folder.
// resolve_data_dir only chooses a path, moving the old folder if the new place is free; data_dir
// builds on that choice, creates the folder if needed, makes it private and returns an error if it
// is unusable.
class DataDir : public ::testing::Test {
protected:
    kt::TempHome home;
    kt::LogCapture log;
    fs::path target() const { return home.data_home() / "Kestro Vadu"; }
    fs::path legacy() const { return home.data_home() / "Lumandra Vadu"; }
};

TEST_F(DataDir, WithNeitherFolderResolveCreatesNothingAndDataDirCreatesIt) {
    EXPECT_EQ(resolve_data_dir(), target());
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(data_dir().value(), target());
    EXPECT_TRUE(fs::is_directory(target()));
}

TEST_F(DataDir, TheDataFolderIsPrivateNewOrFound) {
    // With this mask a plain mkdir would give 0755, so 0700 can only come from the code setting
    // it. The mask belongs to the whole process and is put back for the tests that follow.
    const mode_t old_mask = ::umask(022);
    EXPECT_EQ(data_dir().value(), target());
    EXPECT_EQ(fs::status(target()).permissions(), fs::perms(0700));
    fs::permissions(target(), fs::perms(0755));  // as an earlier version left it
    EXPECT_TRUE(data_dir());
    ::umask(old_mask);
    EXPECT_EQ(fs::status(target()).permissions(), fs::perms(0700));
}

TEST_F(DataDir, TheLegacyFolderIsMovedWithItsWholeContent) {
    kt::write_file(legacy() / "settings.json", R"({"language": "fr"})");
    kt::write_file(legacy() / "h.example" / "1" / "a.docx", "doc");

    EXPECT_EQ(resolve_data_dir(), target());
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_EQ(kt::read_file(target() / "settings.json"), R"({"language": "fr"})");
    EXPECT_EQ(kt::read_file(target() / "h.example" / "1" / "a.docx"), "doc");
    EXPECT_TRUE(log.contains("[CACHE] Migrated data directory " + legacy().string() + " -> " + target().string()));

    EXPECT_EQ(resolve_data_dir(), target());
    EXPECT_EQ(log.count("Migrated data directory"), 1u) << "later calls find the new folder";
}

// The existence of the new folder settles the choice: nothing is merged and no file is carried
// over.
TEST_F(DataDir, WithBothFoldersTheOldOneIsLeftAlone) {
    kt::write_file(legacy() / "old.txt", "old");
    kt::write_file(target() / "new.txt", "new");
    EXPECT_EQ(data_dir().value(), target());
    EXPECT_EQ(kt::read_file(legacy() / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(target() / "old.txt"));
}

// resolve_data_dir asks only whether something exists at the new place, so a file there also keeps
// the old folder from being moved. The check that it is a folder comes in data_dir.
TEST_F(DataDir, AFileInThePlaceOfTheFolderCountsAsExistingAndIsRefused) {
    kt::write_file(target(), "a file");
    kt::write_file(legacy() / "old.txt", "old");
    EXPECT_EQ(resolve_data_dir(), target());
    auto dir = data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text, target().string() + " is not a folder of this user");
    EXPECT_EQ(kt::read_file(target()), "a file");
    EXPECT_TRUE(fs::exists(legacy() / "old.txt"));
}

// Whoever owns the data folder could read the user's files there, swap the
// working copies the agent uploads as the user's saves and rewrite the
// registry the next start recovers from: no part of the local store reads
// from such a folder or writes into it.
TEST_F(DataDir, AFolderOfAnotherUserIsNeitherReadNorWritten) {
    // All of this is planted while the folder still belongs to this user. Written after the
    // handover it would be refused, and the empty reads below would prove nothing.
    const fs::path copy = target() / "h.example" / "1" / "a.docx";
    kt::write_file(copy, "swapped");
    save_persisted_session("1", "https://h.example", true, copy, "a.docx", "7", std::string(32, 'a'));
    save_identity("h.example", "mallory", "666");
    Settings planted;
    planted.language = "fr";
    save_settings(planted);
    if (!kt::hand_to_another_user(target())) GTEST_SKIP() << "cannot give a folder away here";
    // tree() compares names only, so the contents of the registry and of the copy are checked
    // separately at the end.
    const auto before = tree(target());
    const std::string registry = kt::read_file(target() / kRegistryFileName);

    auto dir = data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text, target().string() + " is not a folder of this user");
    // nullopt stands for a registry that could not be used, which differs from an empty list of
    // sessions.
    EXPECT_EQ(read_stale_sessions(), std::nullopt) << "its registry is not recovered from";
    EXPECT_EQ(load_identity(), std::nullopt);
    // Loading still returns a Settings object, but without the planted "fr".
    EXPECT_EQ(load_settings().language, std::nullopt);

    save_persisted_session("2", "https://h.example", true, target() / "h.example" / "2" / "b.docx", "b.docx", "7",
                           std::nullopt);
    save_identity("h.example", "alice", "42");
    save_settings(Settings{});
    EXPECT_FALSE(cache_file_path("h.example", "2", "b.docx"));
    EXPECT_FALSE(backup_copy("h.example", "1", copy));
    // Size and MD5 are those of the planted copy, so differing content cannot be the reason for
    // the nullopt.
    const std::string swapped = "swapped";
    EXPECT_EQ(adopt_cached_copy("h.example", "3", "a.docx", swapped.size(),
                                base::md5_hex({reinterpret_cast<const std::uint8_t*>(swapped.data()), swapped.size()})),
              std::nullopt);
    startup_cleanup({});

    EXPECT_EQ(tree(target()), before) << "nothing written, moved or removed there";
    EXPECT_EQ(kt::read_file(target() / kRegistryFileName), registry);
    EXPECT_EQ(kt::read_file(copy), "swapped");
    // With mode 0777 the folder is open to this process, so the refusals come from the ownership
    // check and not from failed access. That check has to run before data_dir tightens the mode to
    // 0700.
    EXPECT_EQ(fs::status(target()).permissions(), fs::perms(0777)) << "nor its mode changed";
    EXPECT_TRUE(log.contains("[CACHE] Cannot read the session registry: " + target().string() +
                             " is not a folder of this user"));
}

// Sets or clears the immutable flag, which makes even root's rename of the
// folder fail. False when the file system does not support it.
bool set_immutable(const fs::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // The flags are read first and only the one bit is changed, since the second call replaces the
    // whole set.
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Each of the two calls tries the move again, hence two log lines. No empty new folder may remain
// after a failure: the next call would find it, choose it and pass over the user's files.
TEST_F(DataDir, AFailedMoveUsesTheOldFolderAndIsTriedAgainEachTime) {
    kt::write_file(legacy() / "old.txt", "old");
    fs::permissions(legacy(), fs::perms(0700));  // an immutable folder's mode cannot be changed either
    if (!set_immutable(legacy(), true)) GTEST_SKIP() << "cannot make a folder immutable here";
    // Clears the flag on every way out of the test. As a local it is destroyed before the
    // fixture's home, whose folder could not be deleted while the flag is set.
    struct Unset {
        fs::path p;
        ~Unset() { set_immutable(p, false); }
    } unset{legacy()};

    EXPECT_EQ(resolve_data_dir(), legacy());
    EXPECT_EQ(data_dir().value(), legacy());
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_EQ(kt::read_file(legacy() / "old.txt"), "old");
    EXPECT_EQ(log.count("[CACHE] Could not migrate " + legacy().string() + " to " + target().string() + " ("), 2u);
    EXPECT_TRUE(log.contains("); using the old location this run"));
}

}  // namespace
}  // namespace kestro_vadu::cache

// Folders only their user may reach: made, tightened, or refused.
#include "base/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace kestro_vadu::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A folder owned by someone else: made and given away when the tests run as
// root, else the temporary folder, which root owns.
fs::path folder_of_another_user(const fs::path& scratch) {
    if (::geteuid() != 0) return fs::temp_directory_path();
    const fs::path f = scratch / "theirs";
    fs::create_directories(f);
    // Open to everyone, so a refusal must rest on who owns the folder and not on missing access.
    fs::permissions(f, fs::perms(0777));
    // EXPECT and not ASSERT: a fatal GoogleTest assertion returns void, so it cannot stand in a
    // function with a result.
    EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
    return f;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports on a link itself, not on its target. The mask drops the file type and keeps
    // the permission and special bits. A failed call gives 0, which cannot pass for the expected
    // 0700.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PrivateFolder, MadeOrTightenedWhenTheUsersAndRefusedOtherwise) {
    TempDir dir;
    const fs::path mine = dir.path() / "mine";
    fs::create_directories(mine);
    fs::permissions(mine, fs::perms(0755));
    // The target is the user's own folder, so it is the link itself that gets refused.
    fs::create_directory_symlink(mine, dir.path() / "link");
    testing::write_file(dir.path() / "file", "x");
    const fs::path theirs = folder_of_another_user(dir.path());
    // Taken before the cases run, for the comparison after the loop.
    const unsigned theirs_mode = mode_of(theirs);

    struct Case {
        const char* what;
        fs::path folder;
        std::string error;  // empty: accepted, and then 0700
    } cases[] = {
        {"missing, with a missing parent", dir.path() / "new" / "deeper", ""},
        {"the user's, open to others", mine, ""},
        {"a link to the user's folder", dir.path() / "link",
         (dir.path() / "link").string() + " is not a folder of this user"},
        {"a file", dir.path() / "file", (dir.path() / "file").string() + " is not a folder of this user"},
        {"another user's", theirs, theirs.string() + " is not a folder of this user"},
    };
    for (const auto& c : cases) {
        auto r = ensure_private_folder(c.folder);
        if (c.error.empty()) {
            // The streamed message is built only when the check fails, so error() is not read from
            // a successful result.
            EXPECT_TRUE(r) << c.what << ": " << r.error().text;
            EXPECT_EQ(mode_of(c.folder), 0700u) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().text, c.error) << c.what;
        }
    }
    EXPECT_EQ(mode_of(theirs), theirs_mode) << "another user's folder is left as it was";
}

}  // namespace
}  // namespace kestro_vadu::base

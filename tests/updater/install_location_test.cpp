/*
 * Checks the rule that tells an installed copy from any other by its path: a known program folder
 * directly below a base folder, holding the executable itself or a bin folder with it. The rule is
 * tested on paths as text with given bases, and then with the real bases and the running test
 * program.
 */
#include "updater/install_location.h"

#include <gtest/gtest.h>

#include "platform/program_location.h"
#include "support/scoped_env.h"

namespace kestro_vadu::updater {
namespace {

namespace fs = std::filesystem;

// The bases are passed in, so the rows do not depend on the machine. A hyphen in the folder name
// is not tolerated, while a difference in case is.
TEST(InstalledLocation, TheProgramFolderOrItsBinBelowABaseFolder) {
    const std::vector<fs::path> bases = {"/home/u/.local/share", "/opt", "/usr/lib"};
    struct Case {
        const char* executable;
        bool installed;
    };
    const Case cases[] = {
        {"/home/u/.local/share/Kestro Vadu/kestro-vadu", true},
        {"/home/u/.local/share/kestro vadu/kestro-vadu", true},  // ASCII case does not matter
        {"/opt/KestroVadu/bin/kestro-vadu", true},
        {"/usr/lib/Lumandra Vadu/kestro-vadu", true},
        {"/usr/lib/Lumandra Vadu/BIN/kestro-vadu", true},
        {"/opt/KestroVadu/bin/x/kestro-vadu", false},  // one level deeper
        {"/opt/KestroVadu/lib/kestro-vadu", false},    // another sub-folder
        {"/opt/kestro-vadu/kestro-vadu", false},
        {"/opt/KestroVadu/../KestroVadu/kestro-vadu", false},  // compared as text
        {"/usr/local/lib/KestroVadu/kestro-vadu", false},
        {"/home/u/build/bin/kestro-vadu", false},
        {"kestro-vadu", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_installed_location(c.executable, bases), c.installed) << c.executable;
}

TEST(InstalledLocation, BaseFoldersWithTrailingSlashesOrNoneAtAll) {
    EXPECT_TRUE(is_installed_location("/opt/Kestro Vadu/kestro-vadu", {"/opt//"}));
    // The root normalizes to an empty text, as "///" does below, and must still work as a base.
    EXPECT_TRUE(is_installed_location("/Kestro Vadu/kestro-vadu", {"/"}));
    EXPECT_FALSE(is_installed_location("/opt/Kestro Vadu/kestro-vadu", {}));
    EXPECT_EQ(normalize_install_path("/opt/Kestro Vadu///"), "/opt/Kestro Vadu");
    EXPECT_EQ(normalize_install_path("///"), "");
    // The byte FF is not valid UTF-8 and becomes EF BF BD, the replacement character U+FFFD.
    EXPECT_EQ(normalize_install_path("/opt/\xFFx"), "/opt/\xEF\xBF\xBDx");
}

TEST(InstalledLocation, TheSystemsBaseFoldersAreTheDataHomeOptAndUsrLib) {
    testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", "/home/u/data");
    EXPECT_EQ(platform::installation_base_folders(), (std::vector<fs::path>{"/home/u/data", "/opt", "/usr/lib"}));
    // The tests run from the build tree, which is no installation.
    EXPECT_FALSE(is_installed_location());
    ASSERT_TRUE(platform::executable_path().has_value());
    // Tied to the name of the test program: renaming that build target breaks this line.
    EXPECT_EQ(platform::executable_path()->filename(), "test_updater");
}

}  // namespace
}  // namespace kestro_vadu::updater

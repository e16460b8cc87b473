// The agent's private temporary folder: where it is, and that no other user
// can take it from the agent by making it first.
#include "platform/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kestro_vadu::platform {
namespace {

namespace fs = std::filesystem;

struct Owner {
    uid_t uid = 0;
    unsigned mode = 0;
};
Owner owner_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {st.st_uid, st.st_mode & 07777u};
}

// One desktop: a runtime folder as the system makes it, a data folder with
// its fallback, and a temporary folder that every user can write to.
struct Desk {
    testing::TempDir dir;
    fs::path run = dir.path() / "run";
    fs::path fallback = dir.path() / "data" / "Temp";
    fs::path tmp = dir.path() / "tmp";
    testing::ScopedEnv env;
    Desk() {
        fs::create_directories(run);
        fs::permissions(run, fs::perms(0700));
        fs::create_directories(fallback.parent_path());
        fs::create_directories(tmp);
        fs::permissions(tmp, fs::perms(01777));
        env.set("XDG_RUNTIME_DIR", run.string());
        env.set("TMPDIR", tmp.string());
    }
};

TEST(PrivateTempDir, TheRuntimeFolderWhenItIsTheUsersAloneElseTheFallbackElseANewName) {
    const bool as_root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(Desk&)> arrange;
        enum { Runtime, Fallback, NewName } expected;
        bool needs_root = false;
    } cases[] = {
        {"a private runtime folder", [](Desk&) {}, Case::Runtime},
        {"no runtime folder", [](Desk& d) { d.env.set("XDG_RUNTIME_DIR", std::nullopt); }, Case::Fallback},
        {"an empty variable", [](Desk& d) { d.env.set("XDG_RUNTIME_DIR", ""); }, Case::Fallback},
        {"a relative runtime folder", [](Desk& d) { d.env.set("XDG_RUNTIME_DIR", "run"); }, Case::Fallback},
        {"a runtime folder others can read", [](Desk& d) { fs::permissions(d.run, fs::perms(0755)); }, Case::Fallback},
        {"a link as the runtime folder",
         [](Desk& d) {
             fs::create_directory_symlink(d.run, d.dir.path() / "run-link");
             d.env.set("XDG_RUNTIME_DIR", (d.dir.path() / "run-link").string());
         },
         Case::Fallback},
        {"a runtime folder of another user",
         [](Desk& d) {
             testing::hand_to_another_user(d.run);
             fs::permissions(d.run, fs::perms(0700));
         },
         Case::Fallback, true},
        {"the agent's folder in it made by another user",
         [](Desk& d) { testing::hand_to_another_user(d.run / "kestro-vadu"); }, Case::Fallback, true},
        {"no runtime folder and the fallback taken by another user",
         [](Desk& d) {
             d.env.set("XDG_RUNTIME_DIR", std::nullopt);
             testing::hand_to_another_user(d.fallback);
         },
         Case::NewName, true},
        // The folder the agent used to take, made first by another user.
        {"no runtime folder, no fallback, the old predictable name taken",
         [](Desk& d) {
             d.env.set("XDG_RUNTIME_DIR", std::nullopt);
             d.fallback.clear();
             testing::hand_to_another_user(d.tmp / ("kestro-vadu-" + std::to_string(::getuid())));
         },
         Case::NewName, true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !as_root) continue;  // only root can give a folder away
        SCOPED_TRACE(c.what);
        Desk d;
        c.arrange(d);
        auto dir = private_temp_dir(d.fallback);
        ASSERT_TRUE(dir) << dir.error().text;
        switch (c.expected) {
            case Case::Runtime:
                EXPECT_EQ(*dir, d.run / "kestro-vadu");
                break;
            case Case::Fallback:
                EXPECT_EQ(*dir, d.fallback);
                break;
            case Case::NewName:
                EXPECT_EQ(dir->parent_path(), d.tmp);
                EXPECT_EQ(dir->filename().string().rfind("kestro-vadu-", 0), 0u) << *dir;
                EXPECT_NE(dir->filename().string(), "kestro-vadu-" + std::to_string(::getuid()));
                break;
        }
        const Owner o = owner_of(*dir);
        EXPECT_EQ(o.uid, ::geteuid());
        EXPECT_EQ(o.mode, 0700u);
    }
}

// A socket's path has a limit of its own: a folder too long for it is passed
// over for the next, down to a new folder in /tmp.
TEST(PrivateTempDir, AFolderTooLongForTheCallerIsPassedOver) {
    Desk d;
    const std::string deep(60, 'x');
    d.env.set("XDG_RUNTIME_DIR", (d.run / deep).string());
    fs::create_directories(d.run / deep);
    fs::permissions(d.run / deep, fs::perms(0700));
    const fs::path fallback = d.dir.path() / deep / "Temp";
    const std::size_t room = (d.tmp / "kestro-vadu-XXXXXX").string().size();
    auto dir = private_temp_dir(fallback, room);
    ASSERT_TRUE(dir) << dir.error().text;
    EXPECT_EQ(dir->parent_path(), d.tmp);

    d.env.set("TMPDIR", (d.tmp / deep).string());
    dir = private_temp_dir(fallback, std::string("/tmp/kestro-vadu-XXXXXX").size());
    ASSERT_TRUE(dir) << dir.error().text;
    EXPECT_EQ(dir->parent_path(), fs::path("/tmp"));
    fs::remove(*dir);

    auto none = private_temp_dir(fallback, 8);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text.rfind("no private temporary folder; ", 0), 0u) << none.error().text;
    EXPECT_FALSE(fs::exists(fallback)) << "nothing made for a path that would not do";
}

// The folder a later start must find by its name: the runtime folder when it
// is the user's alone, else the fallback; never a name drawn at random or a
// folder of the shared temporary folder, so without either there is none.
TEST(KnownPrivateDir, TheRuntimeFolderWhenItIsTheUsersAloneElseTheFallbackElseNone) {
    const bool as_root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(Desk&)> arrange;
        enum { Runtime, Fallback, None } expected;
        std::size_t room = 4095;
        bool needs_root = false;
    } cases[] = {
        {"a private runtime folder", [](Desk&) {}, Case::Runtime},
        {"no runtime folder", [](Desk& d) { d.env.set("XDG_RUNTIME_DIR", std::nullopt); }, Case::Fallback},
        {"a runtime folder others can read", [](Desk& d) { fs::permissions(d.run, fs::perms(0755)); }, Case::Fallback},
        {"no runtime folder and a fallback too long for the caller",
         [](Desk& d) { d.env.set("XDG_RUNTIME_DIR", std::nullopt); }, Case::None, 8},
        {"no runtime folder and the fallback taken by another user",
         [](Desk& d) {
             d.env.set("XDG_RUNTIME_DIR", std::nullopt);
             testing::hand_to_another_user(d.fallback);
         },
         Case::None, 4095, true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && !as_root) continue;  // only root can give a folder away
        SCOPED_TRACE(c.what);
        Desk d;
        c.arrange(d);
        auto dir = known_private_dir(d.fallback, c.room);
        switch (c.expected) {
            case Case::Runtime:
                ASSERT_TRUE(dir) << dir.error().text;
                EXPECT_EQ(*dir, d.run / "kestro-vadu");
                break;
            case Case::Fallback:
                ASSERT_TRUE(dir) << dir.error().text;
                EXPECT_EQ(*dir, d.fallback);
                break;
            case Case::None:
                ASSERT_FALSE(dir) << *dir;
                EXPECT_EQ(dir.error().text.rfind("no private folder; ", 0), 0u) << dir.error().text;
                break;
        }
        EXPECT_TRUE(fs::is_empty(d.tmp)) << "nothing made in the shared temporary folder";
    }
}

}  // namespace
}  // namespace kestro_vadu::platform

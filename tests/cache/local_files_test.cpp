// The settings and last-identity files.
#include "cache/local_files.h"

#include <gtest/gtest.h>

#include "cache_test_util.h"

namespace kestro_vadu::cache {
namespace {

using namespace test;

// Checks that the settings and last-identity files come back as written, fall back when they
// cannot be read and survive a write that fails. A LocalFiles test puts raw text in its own data
// folder or goes through the save functions, then compares the values loaded, the bytes on disk
// and the lines in the log. Settings always load as something, while an identity is either whole
// or absent. The last test calls write_file_atomically directly in a plain temporary folder.
class LocalFiles : public ::testing::Test {
protected:
    kt::TempHome home;
    // The save functions are called for their effect alone, so a failed write shows only here and
    // in the unchanged bytes.
    kt::LogCapture log;
    fs::path settings() const { return home.data_folder() / "settings.json"; }
    fs::path identity() const { return home.data_folder() / "last_identity.json"; }
};

TEST_F(LocalFiles, SettingsReadKeepsWhatParsesAndFallsBackToDefaults) {
    struct Case {
        const char* text;
        Settings want;
        bool warned;
    };
    // A missing member takes its default, null is accepted for the language but not for the flag,
    // and unknown members are ignored. One bad member discards the good ones too: a repeated
    // language gives neither "fr" nor "en" but the plain defaults.
    const Case cases[] = {
        {R"({"language": "fr"})", {true, "fr"}, false},
        {R"({"auto_send_crash_reports": false, "language": null})", {false, std::nullopt}, false},
        {R"({"auto_send_crash_reports": false, "other": [1, 2]})", {false, std::nullopt}, false},
        {R"({})", {true, std::nullopt}, false},
        {R"({"language": "fr")", {}, true},
        {R"({"language": "fr", "language": "en"})", {}, true},
        {R"({"auto_send_crash_reports": "no"})", {}, true},
        {R"({"auto_send_crash_reports": null})", {}, true},
        {R"([false, "fr"])", {}, true},
        {"\xff", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kt::write_file(settings(), c.text);
        // The cases share one log, so each measures its own increase.
        const auto before = log.count("[CACHE] Cannot read the settings " + settings().string());
        EXPECT_EQ(load_settings(), c.want);
        EXPECT_EQ(log.count("[CACHE] Cannot read the settings " + settings().string()), before + (c.warned ? 1 : 0));
        EXPECT_EQ(kt::read_file(settings()), c.text) << "the file is left as it was";
    }
    fs::remove(settings());
    EXPECT_EQ(load_settings(), Settings{});
    // Six of the ten cases warn, so a total still at six shows that the load after the removal
    // added nothing.
    EXPECT_EQ(log.count("[CACHE] Cannot read the settings"), 6u) << "no line for a missing file";
}

TEST_F(LocalFiles, LanguageChoiceAfterAnUnreadableFileKeepsTheDefaults) {
    kt::write_file(settings(), "not json");
    // This reads the current settings before it changes the language. The text here does not
    // parse, so the flag written back is the default true, and the bad text is replaced.
    save_language_setting("en");
    EXPECT_EQ(kt::read_file(settings()),
              "{\n"
              "  \"auto_send_crash_reports\": true,\n"
              "  \"language\": \"en\"\n"
              "}");

    save_settings(Settings{false, std::nullopt});
    EXPECT_EQ(kt::read_file(settings()), "{\n  \"auto_send_crash_reports\": false,\n  \"language\": null\n}");
    // Only the language may change: the stored flag false must come through, not the default true.
    save_language_setting("fr");
    EXPECT_EQ(load_settings(), (Settings{false, "fr"}));
}

TEST_F(LocalFiles, IdentityIsWrittenInOrderAndReadOnlyWhenWhole) {
    save_identity("h.example", "marie", "17");
    EXPECT_EQ(kt::read_file(identity()),
              "{\n"
              "  \"platform_host\": \"h.example\",\n"
              "  \"login\": \"marie\",\n"
              "  \"user_id\": \"17\"\n"
              "}");
    EXPECT_EQ(load_identity(), (PersistedIdentity{"h.example", "marie", "17"}));

    struct Case {
        const char* text;
        bool warned;
    };
    // An identity has no defaults to fall back on, so a missing, mistyped or repeated member, or
    // an empty file, gives no identity at all.
    const Case cases[] = {
        {R"({"platform_host": "h", "login": "m"})", true},
        {R"({"platform_host": "h", "login": "m", "user_id": 17})", true},
        {R"({"platform_host": "h", "login": "m", "login": "n", "user_id": "1"})", true},
        {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kt::write_file(identity(), c.text);
        EXPECT_EQ(load_identity(), std::nullopt);
    }
    EXPECT_EQ(log.count("[CACHE] Cannot read the last identity " + identity().string()), 4u);
    EXPECT_TRUE(log.contains("missing field `user_id`"));
    fs::remove(identity());
    EXPECT_EQ(load_identity(), std::nullopt);
    EXPECT_EQ(log.count("[CACHE] Cannot read the last identity"), 4u) << "no line for a missing file";
}

TEST_F(LocalFiles, AFailedWriteLeavesThePreviousContent) {
    save_settings(Settings{false, "fr"});
    save_identity("h.example", "marie", "17");
    const std::string settings_before = kt::read_file(settings());
    const std::string identity_before = kt::read_file(identity());
    // Folders where the temporary files go: neither write can start.
    fs::create_directories(home.data_folder() / "settings.json.tmp" / "x");
    // The inner folder keeps the one at the temporary path non-empty, so a plain remove of that
    // path cannot clear the way.
    fs::create_directories(home.data_folder() / "last_identity.json.tmp" / "x");

    save_settings(Settings{true, "en"});
    save_language_setting("en");
    save_identity("other.example", "paul", "18");

    EXPECT_EQ(kt::read_file(settings()), settings_before);
    EXPECT_EQ(kt::read_file(identity()), identity_before);
    // One line comes from save_settings and one from save_language_setting.
    EXPECT_EQ(log.count("[CACHE] Failed to write settings: "), 2u);
    EXPECT_EQ(log.count("[CACHE] Failed to persist identity: "), 1u);
}

TEST(WriteFileAtomically, ReplacesWholeOrNotAtAll) {
    kt::TempDir dir;
    const fs::path target = dir.path() / "f.json";
    const fs::path temp = dir.path() / "f.json.tmp";
    // The old text is longer, so writing over it in place without truncating would leave its tail
    // behind.
    kt::write_file(target, "old content, longer than the new");
    ASSERT_TRUE(write_file_atomically(target, "new", temp));
    EXPECT_EQ(kt::read_file(target), "new");
    EXPECT_FALSE(fs::exists(temp));

    // The rename cannot replace a non-empty folder.
    const fs::path folder = dir.path() / "busy";
    kt::write_file(folder / "inside", "kept");
    auto r = write_file_atomically(folder, "x", temp);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("cannot replace " + folder.string()), std::string::npos) << r.error().text;
    // The temporary file was complete when the rename failed, and it must still be cleaned up.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(kt::read_file(folder / "inside"), "kept");

    // A link at the temporary path is not followed.
    const fs::path victim = dir.path() / "victim";
    kt::write_file(victim, "untouched");
    fs::create_symlink(victim, temp);
    // An ordinary open for writing would follow the link and overwrite the victim. The call must
    // fail instead, which also leaves the target at its earlier "new".
    EXPECT_FALSE(write_file_atomically(target, "evil", temp));
    EXPECT_EQ(kt::read_file(victim), "untouched");
    EXPECT_EQ(kt::read_file(target), "new");
}

}  // namespace
}  // namespace kestro_vadu::cache

/*
 * Checks the English and French texts, the filling of their placeholders and the choice of the
 * language they are shown in. The chosen language is state of the whole process: the first read
 * settles it from the saved setting or, without one, from the locale variables, and it then holds
 * until it is set or the cache is reset. So a test prepares the environment and the setting first,
 * then resets the cache, then reads. The fixture clears and restores that state around each test.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cache/local_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::i18n {
namespace {

// The keys whose texts are checked in both languages. The list is kept by hand and its length is
// pinned below, so a key added here needs the expected count raised too.
const char* const kKeys[] = {
    "tray.quit",
    "tray.language",
    "tray.auto_send",
    "tray.send_report",
    "tray.tooltip_offline",
    "tray.tooltip_sync_failed_one",
    "tray.tooltip_sync_failed_many",
    "notif.crash_sent.title",
    "notif.crash_sent.body",
    "notif.report_sent.title",
    "notif.report_sent.body",
    "notif.report_failed.title",
    "notif.report_failed.body",
    "notif.recovery_conflict.title",
    "notif.recovery_conflict.body",
    "notif.recovery_failed.title",
    "notif.recovery_failed.body",
    "notif.sync_failed.title",
    "notif.sync_failed.body",
    "notif.sync_failed.action",
    "notif.saved_after_finish.title",
    "notif.saved_after_finish.body",
    "notif.saved_after_finish.action",
    "notif.finished_conflict.body",
    "err.not_paired",
    "err.no_account",
    "err.session_active",
    "err.session_not_found",
    "err.pairing_empty",
    "err.pairing_unknown",
    "err.pairing_pending",
    "err.no_write_permission",
    "err.download_failed",
    "err.file_locked",
    "err.lock_denied",
    "err.lock_failed",
    "err.open_failed",
    "err.file_gone",
    "err.stale_link",
    "err.open_picker_failed",
    "err.open_cancelled",
    "err.open_failed_detail",
    "err.sync_gave_up",
    "err.no_pending_upload",
    "err.unknown_recovery_action",
    "err.auth_expired",
    "msg.choose_app",
    "file.version_of",
    "file.my_version_of",
};

// A clean home without settings and a known system language for each test;
// the environment and the language of the run come back afterwards.
class I18n : public ::testing::Test {
protected:
    // saved_ holds one entry per name in this order, and TearDown pairs the two by index.
    static constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

    void SetUp() override {
        for (const char* v : kVars) {
            const char* old = std::getenv(v);
            // Copied before unsetenv, since the pointer from getenv need not survive a change of
            // the environment. nullopt stands for a variable that was unset, kept apart from one
            // set to an empty text.
            saved_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(v);
        }
        // Comes after the variables are cleared, so that the next read cannot return a choice made
        // by an earlier test.
        testing_hooks::reset_language_cache();
    }
    void TearDown() override {
        for (std::size_t i = 0; i < std::size(kVars); ++i) {
            if (saved_[i])
                ::setenv(kVars[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(kVars[i]);
        }
        testing_hooks::reset_language_cache();
    }

    testing::TempHome home_;
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(I18n, every_key_has_an_english_and_a_french_text) {
    testing::LogCapture log;
    EXPECT_EQ(std::size(kKeys), 49u);
    for (const char* key : kKeys) {
        set_current_language("en");
        std::string en(t(key));
        set_current_language("fr");
        std::string fr(t(key));
        // A key without a text comes back as itself, so a result equal to the key means that the
        // language has no entry for it.
        EXPECT_NE(en, key);
        EXPECT_NE(fr, key);
        EXPECT_FALSE(en.empty()) << key;
        // A key whose wording is the same in both languages would fail here.
        EXPECT_NE(en, fr) << key;
    }
    EXPECT_FALSE(log.contains("Missing translation key"));
}

TEST_F(I18n, texts_keep_their_dashes_quotes_and_guillemets) {
    struct Case {
        const char* key;
        const char* en;
        const char* fr;
    };
    const Case cases[] = {
        {"tray.tooltip_offline", "Offline \u2014 uploads pending", "Hors ligne \u2014 envois en attente"},
        {"notif.sync_failed.title", "Could not save \"{}\"", "Impossible d'enregistrer \u00ab {} \u00bb"},
        {"msg.choose_app", "No application is associated with \"{}\". Choose one:",
         "Aucune application n'est associ\u00e9e \u00e0 \u00ab {} \u00bb. Choisissez-en une :"},
        {"notif.recovery_failed.body", "The file \"{}\" was modified locally but could not be synced after a restart.",
         "Le fichier \"{}\" a \u00e9t\u00e9 modifi\u00e9 localement mais n'a pas pu \u00eatre synchronis\u00e9 "
         "apr\u00e8s un red\u00e9marrage."},
        {"err.not_paired", "Application not paired \u2014 start pairing from the agent",
         "Application non appair\u00e9e \u2014 l'utilisateur doit lancer l'appairage depuis l'agent"},
        {"file.version_of", "version {} from {}", "version {} du {}"},
        {"tray.quit", "Quit", "Quitter"},
    };
    for (const auto& c : cases) {
        set_current_language("en");
        // t returns the raw text: a {} in it stays unfilled, and the comparison is exact down to
        // the kind of dash and quote.
        EXPECT_EQ(t(c.key), c.en);
        set_current_language("fr");
        EXPECT_EQ(t(c.key), c.fr);
    }
}

TEST_F(I18n, tf_fills_the_first_placeholder_of_the_text_so_far) {
    set_current_language("en");
    EXPECT_EQ(tf("err.sync_gave_up", 5u, std::string("timed out")), "Upload failed after 5 attempts: timed out");
    EXPECT_EQ(tf("tray.tooltip_sync_failed_many", std::uint32_t{3}), "3 files could not be saved");
    // The largest 64-bit unsigned value, 2^64 - 1, has to come out in full; passing through a
    // signed type would change it.
    EXPECT_EQ(tf("file.version_of", std::uint64_t{18446744073709551615u}, "2024-05-01"),
              "version 18446744073709551615 from 2024-05-01");
    // a placeholder brought in by an argument is taken by the next argument
    EXPECT_EQ(tf("file.version_of", "{}", "x"), "version x from {}");
    EXPECT_EQ(tf("err.no_account", "host{}.example"),
              "No paired account for host{}.example \u2014 use the pairing view.");
    // Too few arguments leave the later {} in the text; surplus ones are dropped, as the next line
    // shows with a text that has no placeholder.
    EXPECT_EQ(tf("file.version_of", 3u), "version 3 from {}");
    EXPECT_EQ(tf("err.session_not_found", "dropped"), "Session not found");
    EXPECT_EQ(tf("err.open_picker_failed", base::Error("no handler")), "Failed to launch the app picker: no handler");
    EXPECT_EQ(tf("file.my_version_of"), "my version from {}");
    set_current_language("fr");
    EXPECT_EQ(tf("err.sync_gave_up", 2u, "refus"), "Synchronisation \u00e9chou\u00e9e apr\u00e8s 2 tentatives : refus");
}

TEST_F(I18n, a_missing_key_is_logged_and_shown_as_itself) {
    testing::LogCapture log;
    EXPECT_EQ(t("tray.no_such_key"), "tray.no_such_key");
    EXPECT_EQ(t("TRAY.QUIT"), "TRAY.QUIT");
    // The missing key itself serves as the text to fill, so its {} still takes the argument.
    EXPECT_EQ(tf("no.key {}", "x"), "no.key x");
    EXPECT_TRUE(log.contains("WARN kestro_vadu_lib::i18n] [I18N] Missing translation key: tray.no_such_key"));
    // Two calls of t and one of tf give three warnings, one per failed lookup.
    EXPECT_EQ(log.count("[I18N] Missing translation key: "), 3u);
}

TEST_F(I18n, set_current_language_reads_the_first_two_letters) {
    struct Case {
        const char* code;
        Language language;
    };
    // Case is ignored, and so is what follows the first two letters, so the non-ASCII letter in
    // the sixth entry plays no part. A code that is too short, empty or starts with a space falls
    // to English, as does another language such as de-DE.
    const Case cases[] = {
        {"fr", Language::French},    {"FR", Language::French},     {"fr-CA", Language::French},
        {"fr_BE", Language::French}, {"french", Language::French}, {"Fran\u00e7ais", Language::French},
        {"en", Language::English},   {"en-GB", Language::English}, {"de-DE", Language::English},
        {"f", Language::English},    {"", Language::English},      {" fr", Language::English},
    };
    for (const auto& c : cases) {
        set_current_language(c.code);
        EXPECT_EQ(current_language(), c.language) << c.code;
    }
    EXPECT_EQ(language_code(Language::French), "fr");
    EXPECT_EQ(language_code(Language::English), "en");
}

TEST_F(I18n, the_first_choice_comes_from_the_setting_else_the_system) {
    struct Case {
        // nullopt means no saved setting, which lets the environment decide; an empty text is a
        // setting and gives English.
        std::optional<std::string> setting;
        std::vector<std::pair<const char*, const char*>> env;
        Language expected;
    };
    // The variables rank LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and the first that is not empty
    // decides, even with C or POSIX: LC_ALL=POSIX gives English although LANG is French. Of the
    // list in LANGUAGE the first entry counts, so en_GB:fr is English, while :en starts with an
    // empty entry and passes the choice on to LANG.
    const Case cases[] = {
        {std::nullopt, {}, Language::English},
        {std::nullopt, {{"LANG", "fr_FR.UTF-8"}}, Language::French},
        {std::nullopt, {{"LANG", "C"}}, Language::English},
        {std::nullopt, {{"LC_ALL", "POSIX"}, {"LANG", "fr_FR.UTF-8"}}, Language::English},
        {std::nullopt, {{"LC_MESSAGES", "fr_CA.UTF-8"}, {"LANG", "en_US.UTF-8"}}, Language::French},
        {std::nullopt, {{"LC_ALL", "fr_BE"}, {"LC_MESSAGES", "en_GB"}}, Language::French},
        {std::nullopt, {{"LANGUAGE", "fr:en"}, {"LC_ALL", "en_US.UTF-8"}}, Language::French},
        {std::nullopt, {{"LANGUAGE", "en_GB:fr"}, {"LANG", "fr_FR.UTF-8"}}, Language::English},
        // empty values count as unset
        {std::nullopt, {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "fr_FR.UTF-8"}}, Language::French},
        {std::nullopt, {{"LANGUAGE", ":en"}, {"LANG", "fr_FR.UTF-8"}}, Language::French},
        // a setting that is present wins, whatever its value
        {"Fran\u00e7ais", {{"LANG", "en_US.UTF-8"}}, Language::French},
        {"es", {{"LANGUAGE", "fr"}, {"LANG", "fr_FR.UTF-8"}}, Language::English},
        {"", {{"LANG", "fr_FR.UTF-8"}}, Language::English},
    };
    for (const auto& c : cases) {
        // Clears what the previous case set; a leftover LANGUAGE would outrank a later case's
        // LANG.
        for (const char* v : kVars) ::unsetenv(v);
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        cache::Settings s;
        s.language = c.setting;
        cache::save_settings(s);
        // Setting and environment must be in place by now, as the next read fixes the language.
        testing_hooks::reset_language_cache();
        std::string label = c.setting.value_or("<none>") + (c.env.empty() ? "" : std::string(" / ") + c.env[0].second);
        EXPECT_EQ(current_language(), c.expected) << label;
    }
}

TEST_F(I18n, the_language_is_chosen_once_and_switched_only_on_request) {
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    EXPECT_EQ(current_language(), Language::French);
    EXPECT_EQ(t("tray.quit"), "Quitter");
    // Later changes of the setting take effect only at the next start.
    cache::save_language_setting("en");
    EXPECT_EQ(current_language(), Language::French);
    set_current_language("en");
    EXPECT_EQ(t("tray.quit"), "Quit");
    testing_hooks::reset_language_cache();  // next start
    // The saved setting now outranks LANG, which still says French.
    EXPECT_EQ(current_language(), Language::English);
}

}  // namespace
}  // namespace kestro_vadu::i18n

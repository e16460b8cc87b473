/*
 * Keeps two small records, the last identity and the settings, each as one JSON file in the data
 * folder. Loading goes from data_file through read_object_file and a field table into a struct; a
 * failure is logged and becomes no identity or default settings, so callers get no error. Saving
 * builds the whole text first and then hands it to write_file_atomically. No lock is taken here,
 * and saves of one file use the same temporary name, so they have to run one at a time.
 */
#include "cache/local_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/log.h"
#include "cache/data_dir.h"
#include "cache/file_io.h"

namespace kestro_vadu::cache {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// The keys have to stay equal to those save_identity writes, or a saved value is not found again.
const json::Field<PersistedIdentity> kIdentityFields[] = {
    json::string_field<PersistedIdentity>("platform_host", json::Presence::Required, &PersistedIdentity::platform_host),
    json::string_field<PersistedIdentity>("login", json::Presence::Required, &PersistedIdentity::login),
    json::string_field<PersistedIdentity>("user_id", json::Presence::Required, &PersistedIdentity::user_id),
};

// The keys pair with save_settings, which writes null for an unset language, so that field has to
// accept null as well as a string.
const json::Field<Settings> kSettingsFields[] = {
    json::bool_field<Settings>("auto_send_crash_reports", json::Presence::Default, &Settings::auto_send_crash_reports),
    json::optional_string_field<Settings>("language", &Settings::language),
};

// None for a missing file; an error for a file that is there but cannot be
// read or parsed. These files never had an array form: only objects count.
template <class R>
base::Result<std::optional<R>> read_object_file(const fs::path& p, std::span<const json::Field<R>> fields,
                                                std::string_view name) {
    auto text = read_utf8_file(p);
    if (!text) return std::move(text).error();
    // A missing file is a success with an empty optional inside, which is how the loaders know not
    // to warn about it.
    if (!*text) return std::optional<R>();
    auto doc = json::parse(**text);
    if (!doc) return std::move(doc).error();
    if (!doc->is_object())
        return base::Error("invalid type: " + json::describe(*doc) + ", expected " + std::string(name) +
                           json::position_suffix(doc->end));
    auto r = json::read_record<R>(*doc, name, fields, json::Source::Text);
    if (!r) return std::move(r).error();
    return std::optional<R>(std::move(*r));
}

// Appends to the whole name, so "settings.json" gives "settings.json.tmp" in the same folder and
// the later rename stays within one file system.
fs::path temp_for(const fs::path& target) {
    fs::path t = target;
    t += ".tmp";
    return t;
}

constexpr std::string_view kIdentityFileName = "last_identity.json";
constexpr std::string_view kSettingsFileName = "settings.json";

}  // namespace

// The target is touched only by the rename, once the temporary file is complete and closed. Both
// paths have to be on one file system, since rename cannot cross to another.
base::Result<void> write_file_atomically(const fs::path& target, std::string_view content, const fs::path& temp) {
    if (auto r = write_flushed(temp, content); !r) {
        ::unlink(temp.c_str());
        return r;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Kept before the unlink, which may overwrite errno.
        int e = errno;
        ::unlink(temp.c_str());
        return base::Error("cannot replace " + target.string() + ": " + std::strerror(e));
    }
    return {};
}

std::optional<PersistedIdentity> load_identity() {
    auto p = data_file(kIdentityFileName);
    if (!p) {
        base::log::warn(kLogTarget, "[CACHE] Cannot read the last identity: {} — ignoring it", p.error().text);
        return std::nullopt;
    }
    auto r = read_object_file<PersistedIdentity>(*p, kIdentityFields, "struct PersistedIdentity");
    if (!r) {
        base::log::warn(kLogTarget, "[CACHE] Cannot read the last identity {}: {} — ignoring it", p->string(),
                        r.error().text);
        return std::nullopt;
    }
    // Passes on the inner optional, which is empty for a missing file.
    return std::move(*r);
}

void save_identity(std::string_view platform_host, std::string_view login, std::string_view user_id) {
    // The ordered type keeps the keys in the order they are set here; the plain json type would
    // sort them.
    nlohmann::ordered_json j;
    j["platform_host"] = platform_host;
    j["login"] = login;
    j["user_id"] = user_id;
    std::string text;
    // dump throws on text that is not UTF-8. No file has been touched by then, so the previous
    // identity stays.
    try {
        // Strict on purpose: a text that is not UTF-8 is refused, not altered.
        text = j.dump(2);
    } catch (const std::exception& e) {
        base::log::warn(kLogTarget, "[CACHE] Failed to serialize identity: {}", e.what());
        return;
    }
    auto p = data_file(kIdentityFileName);
    if (!p) {
        base::log::warn(kLogTarget, "[CACHE] Failed to persist identity: {}", p.error().text);
        return;
    }
    if (auto r = write_file_atomically(*p, text, temp_for(*p)); !r)
        base::log::warn(kLogTarget, "[CACHE] Failed to persist identity: {}", r.error().text);
}

Settings load_settings() {
    auto p = data_file(kSettingsFileName);
    if (!p) {
        base::log::warn(kLogTarget, "[CACHE] Cannot read the settings: {} — using the defaults", p.error().text);
        return Settings{};
    }
    auto r = read_object_file<Settings>(*p, kSettingsFields, "struct Settings");
    if (!r) {
        base::log::warn(kLogTarget, "[CACHE] Cannot read the settings {}: {} — using the defaults", p->string(),
                        r.error().text);
        return Settings{};
    }
    // Covers the missing file, which is a success without a value.
    return r->value_or(Settings{});
}

void save_settings(const Settings& settings) {
    nlohmann::ordered_json j;
    j["auto_send_crash_reports"] = settings.auto_send_crash_reports;
    // The key is written either way, with null for an unset language.
    j["language"] = settings.language ? nlohmann::ordered_json(*settings.language) : nlohmann::ordered_json(nullptr);
    std::string text;
    try {
        text = j.dump(2);
    } catch (const std::exception&) {
        // A language that is not UTF-8 ends the save here, with the old file still in place.
        return;
    }
    auto p = data_file(kSettingsFileName);
    if (!p) {
        base::log::warn(kLogTarget, "[CACHE] Failed to write settings: {}", p.error().text);
        return;
    }
    if (auto r = write_file_atomically(*p, text, temp_for(*p)); !r)
        base::log::warn(kLogTarget, "[CACHE] Failed to write settings: {}", r.error().text);
}

// Loads first so that the crash report choice keeps its stored value; with no file yet, it is
// written as its default, true.
void save_language_setting(std::string_view language) {
    Settings s = load_settings();
    s.language = std::string(language);
    save_settings(s);
}

}  // namespace kestro_vadu::cache

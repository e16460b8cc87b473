#include "cache/local_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/base/json_reader.h"
#include "app/base/log.h"
#include "app/base/text.h"
#include "cache/data_dir.h"

namespace kestro_vadu::cache {
namespace fs = std::filesystem;
namespace json = app::json;

namespace {
constexpr std::string_view kTarget = "kestro_vadu_lib::cache";

std::optional<std::string> read_utf8_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string s = ss.str();
    if (!app::is_valid_utf8(s)) return std::nullopt;
    return s;
}

app::Error os_error(std::string_view what, int e) {
    return app::Error(std::string(what) + ": " + std::strerror(e));
}

const json::Field<PersistedIdentity> kIdentityFields[] = {
    json::string_field<PersistedIdentity>("platform_host", json::Presence::Required, &PersistedIdentity::platform_host),
    json::string_field<PersistedIdentity>("login", json::Presence::Required, &PersistedIdentity::login),
    json::string_field<PersistedIdentity>("user_id", json::Presence::Required, &PersistedIdentity::user_id),
};

const json::Field<Settings> kSettingsFields[] = {
    json::bool_field<Settings>("auto_send_crash_reports", json::Presence::Default, &Settings::auto_send_crash_reports),
    json::optional_string_field<Settings>("language", &Settings::language),
};

// Only objects: these files never had an array form.
template <class R>
std::optional<R> read_object_file(const fs::path& p, std::span<const json::Field<R>> fields, std::string_view name) {
    auto text = read_utf8_file(p);
    if (!text) return std::nullopt;
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto r = json::read_record<R>(*doc, name, fields, json::Source::Text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

fs::path temp_for(const fs::path& target) {
    fs::path t = target;
    t += ".tmp";
    return t;
}

}  // namespace

app::Result<void> write_file_atomically(const fs::path& target, std::string_view content, const fs::path& temp) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return os_error("cannot create " + temp.string(), errno);
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t n = ::write(fd, content.data() + off, content.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return os_error("cannot write " + temp.string(), e);
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return os_error("cannot flush " + temp.string(), e);
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return os_error("cannot replace " + target.string(), e);
    }
    return {};
}

std::optional<PersistedIdentity> load_identity() {
    return read_object_file<PersistedIdentity>(data_dir() / "last_identity.json", kIdentityFields,
                                               "struct PersistedIdentity");
}

void save_identity(std::string_view platform_host, std::string_view login, std::string_view user_id) {
    nlohmann::ordered_json j;
    j["platform_host"] = platform_host;
    j["login"] = login;
    j["user_id"] = user_id;
    std::string text;
    try {
        text = j.dump(2);
    } catch (const std::exception& e) {
        app::log::warn(kTarget, "[CACHE] Failed to serialize identity: {}", e.what());
        return;
    }
    const fs::path p = data_dir() / "last_identity.json";
    if (auto r = write_file_atomically(p, text, temp_for(p)); !r)
        app::log::warn(kTarget, "[CACHE] Failed to persist identity: {}", r.error().text);
}

Settings load_settings() {
    return read_object_file<Settings>(data_dir() / "settings.json", kSettingsFields, "struct Settings")
        .value_or(Settings{});
}

void save_settings(const Settings& settings) {
    nlohmann::ordered_json j;
    j["auto_send_crash_reports"] = settings.auto_send_crash_reports;
    j["language"] = settings.language ? nlohmann::ordered_json(*settings.language) : nlohmann::ordered_json(nullptr);
    std::string text;
    try {
        text = j.dump(2);
    } catch (const std::exception&) {
        return;
    }
    const fs::path p = data_dir() / "settings.json";
    if (auto r = write_file_atomically(p, text, temp_for(p)); !r)
        app::log::warn(kTarget, "[CACHE] Failed to write settings: {}", r.error().text);
}

void save_language_setting(std::string_view language) {
    Settings s = load_settings();
    s.language = std::string(language);
    save_settings(s);
}

}  // namespace kestro_vadu::cache

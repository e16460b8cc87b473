// Reading, setting aside and atomically writing the registry file.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "cache/data_dir.h"
#include "cache/file_io.h"
#include "cache/registry.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::cache {
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// A persist whose renames keep failing pauses 20, 40, 60, 80 and 100 ms, so it holds its caller
// for about 300 ms before giving up.
constexpr int kRenameAttempts = 5;
constexpr std::chrono::milliseconds kRenameBackoff{20};
// Enough distinct names for set-aside files made within one second.
constexpr int kSetAsideNameTries = 1000;

// The ids are gathered in a local list and assigned only once each item has been read as a string,
// so a bad item leaves the session's list as it was. to_json omits this key for an empty list, so
// files without it have to be accepted.
json::Field<PersistedSession> former_ids_field() {
    return {"former_server_ids", json::Presence::Default,
            [](const json::Value& v, PersistedSession& s) -> base::Result<void> {
                if (!v.is_array()) return base::Error("invalid type: " + json::describe(v) + ", expected a sequence");
                std::vector<std::string> ids;
                for (const auto& item : v.items) {
                    auto id = json::read_string(item);
                    if (!id) return std::move(id).error();
                    ids.push_back(std::move(*id));
                }
                s.former_server_ids = std::move(ids);
                return {};
            }};
}

// These keys must match the ones to_json writes. A required key renamed on one side only would
// make the registry unparsable on the next load, which then sets the file aside.
const json::Field<PersistedSession> kSessionFields[] = {
    json::string_field<PersistedSession>("file_id", json::Presence::Required, &PersistedSession::file_id),
    json::string_field<PersistedSession>("platform_url", json::Presence::Required, &PersistedSession::platform_url),
    json::bool_field<PersistedSession>("locked", json::Presence::Required, &PersistedSession::locked),
    json::optional_string_field<PersistedSession>("local_path", &PersistedSession::local_path),
    json::optional_string_field<PersistedSession>("file_name", &PersistedSession::file_name),
    json::optional_string_field<PersistedSession>("folder_id", &PersistedSession::folder_id),
    json::optional_string_field<PersistedSession>("last_synced_hash", &PersistedSession::last_synced_hash),
    json::optional_string_field<PersistedSession>("server_file_id", &PersistedSession::server_file_id),
    former_ids_field(),
    json::bool_field<PersistedSession>("finished_while_open", json::Presence::Optional,
                                       &PersistedSession::finished_while_open),
};

}  // namespace

// All or nothing: the first entry that cannot be read fails the whole text. Entries keep the order
// of the document's members, which decides the winner when rekey_session_registry finds two with
// the same key.
base::Result<ParsedRegistry> parse_registry(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::move(doc).error();
    if (!doc->is_object())
        return base::Error("invalid type: " + json::describe(*doc) + ", expected a map" +
                           json::position_suffix(doc->end));
    ParsedRegistry parsed;
    for (const auto& [key, value] : doc->members) {
        auto entry =
            json::read_record<PersistedSession>(value, "struct PersistedSession", kSessionFields, json::Source::Text);
        if (!entry) return std::move(entry).error();
        parsed.emplace_back(key, std::move(*entry));
    }
    return parsed;
}

namespace {

// An absent value is written as an explicit null, so the key itself stays in the file.
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The ordered JSON type keeps keys in the order they are assigned. The first seven are written for
// each session; the last three appear only when they hold something, so a session without them
// gives an object of seven keys.
nlohmann::ordered_json to_json(const PersistedSession& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["file_id"] = s.file_id;
    j["platform_url"] = s.platform_url;
    j["locked"] = s.locked;
    j["local_path"] = optional_text(s.local_path);
    j["file_name"] = optional_text(s.file_name);
    j["folder_id"] = optional_text(s.folder_id);
    j["last_synced_hash"] = optional_text(s.last_synced_hash);
    if (s.server_file_id) j["server_file_id"] = *s.server_file_id;
    if (!s.former_server_ids.empty()) j["former_server_ids"] = s.former_server_ids;
    if (s.finished_while_open) j["finished_while_open"] = true;
    return j;
}

// The result stays in the registry's own folder, which keeps later renames within one file system.
// For example, a/x.json with the suffix tmp becomes a/x.json.tmp.
fs::path sibling_with_suffix(const fs::path& registry, std::string_view suffix) {
    fs::path p = registry;
    p.replace_extension(fmt::format("json.{}", suffix));
    return p;
}

// Moves an unparsable registry out of the way under a name of its own. An
// earlier set-aside file of the same second is kept: the name then gets a
// counter.
base::Result<fs::path> set_aside(const fs::path& registry, std::uint64_t secs) {
    const fs::path first = sibling_with_suffix(registry, fmt::format("unreadable-{}", secs));
    std::error_code ec;
    for (int n = 0; n < kSetAsideNameTries; ++n) {
        fs::path candidate = first;
        // The first try uses the plain name, the next ones end in -1, -2 and so on up to -999.
        if (n > 0) candidate += fmt::format("-{}", n);
        // The rename itself finds out whether the name is free. Only a taken name leads to another
        // try; a different error would not be cured by a new name and ends the loop.
        ec = rename_no_replace(registry, candidate);
        if (!ec) return candidate;
        if (ec != std::errc::file_exists) break;
    }
    return base::Error(ec.message());
}

}  // namespace

namespace {
// The data folders whose registry this process set aside: it may have named
// sessions with unsent edits, which nothing else remembers now.
base::Guarded<std::vector<fs::path>>& set_aside_folders() {
    // Built on first use and kept in memory only, so a restarted process no longer knows of
    // folders set aside earlier.
    static base::Guarded<std::vector<fs::path>> folders;
    return folders;
}
}  // namespace

// Expects the folder that holds the registry, not the file, because load_session_registry records
// the parent path.
bool registry_set_aside_this_run(const fs::path& data_folder) {
    auto folders = set_aside_folders().lock();
    for (const auto& f : *folders)
        if (same_path(f, data_folder)) return true;
    return false;
}

// Neither loading nor persisting takes this mutex here. A caller that loads, changes and persists
// must hold it across all three steps, or two writers can lose each other's changes and share one
// temporary file. It is not recursive.
std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
}

base::Result<fs::path> session_registry_path() {
    return data_file(kRegistryFileName);
}

std::string registry_key(std::string_view host, std::string_view file_id) {
    return fmt::format("{}|{}", host, file_id);
}

// The list runs from oldest to newest without duplicates, and an id already known keeps its place.
// With room for three, adding d to a, b, c leaves b, c, d.
void push_former_server_id(PersistedSession& session, std::string_view id) {
    if (id.empty() || id == session.file_id) return;
    for (const auto& known : session.former_server_ids)
        if (known == id) return;
    session.former_server_ids.emplace_back(id);
    // A loop, because a list read from the file is not capped by its reader and may be several ids
    // too long.
    while (session.former_server_ids.size() > kMaxFormerServerIds)
        session.former_server_ids.erase(session.former_server_ids.begin());
}

SessionRegistry rekey_session_registry(ParsedRegistry parsed) {
    SessionRegistry out;
    // The stored key is dropped: an entry always lives under its own key.
    for (auto& item : parsed) {
        PersistedSession& entry = item.second;
        // The key is built before the entry is moved from, since it reads the entry's strings.
        // When two entries give the same key, the later one replaces the earlier.
        std::string key = secure_storage::session_key(entry.platform_url, entry.file_id);
        out.insert_or_assign(std::move(key), std::move(entry));
    }
    return out;
}

// An error means the registry's content is unknown and must not be taken for an empty registry. An
// empty result comes from an absent text, a registry without entries, or an unreadable file that
// was moved away.
base::Result<SessionRegistry> load_session_registry(const base::Clock& clock) {
    auto where = session_registry_path();
    if (!where) {
        base::log::error(kLogTarget, "[CACHE] Cannot read the session registry: {}", where.error().text);
        return std::move(where).error();
    }
    const fs::path path = std::move(*where);
    auto text = read_utf8_file(path);
    if (!text) {
        base::log::error(kLogTarget, "[CACHE] Cannot read the session registry {}: {}", path.string(),
                         text.error().text);
        return std::move(text).error();
    }
    // The outer result tells whether reading worked, the inner optional whether there was any
    // text. Without text there is nothing to set aside.
    if (!*text) return SessionRegistry{};

    auto parsed = parse_registry(**text);
    if (parsed) return rekey_session_registry(std::move(*parsed));

    const std::uint64_t secs = base::unix_seconds(clock.now());
    auto moved = set_aside(path, secs);
    // If the move failed, the log shows the first name that was tried.
    const fs::path shown = moved ? *moved : sibling_with_suffix(path, fmt::format("unreadable-{}", secs));
    // Recorded only after a successful move, so registry_set_aside_this_run does not report a file
    // that is still in place.
    if (moved) set_aside_folders().lock()->push_back(path.parent_path());
    base::log::error(kLogTarget, "[CACHE] Session registry is unreadable ({}) — set aside as {}, starting a new one",
                     parsed.error().text, shown.string());
    // The unreadable file still lies at the registry's path. Returning an empty registry here
    // would let the next persist replace it.
    if (!moved) {
        base::log::error(kLogTarget, "[CACHE] Could not set the unreadable registry aside: {}", moved.error().text);
        return std::move(moved).error();
    }
    return SessionRegistry{};
}

void persist_session_registry(const SessionRegistry& registry, const base::Clock& clock) {
    std::string text;
    // The text is complete before any file is touched, so a failure to serialize leaves the
    // registry on disk as it was.
    try {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        for (const auto& [key, entry] : registry) j[key] = to_json(entry);
        text = json::pretty(j);
    } catch (const std::exception& e) {
        base::log::error(kLogTarget, "[CACHE] Failed to serialize persisted sessions: {}", e.what());
        return;
    }

    auto where = session_registry_path();
    if (!where) {
        base::log::error(kLogTarget, "[CACHE] Failed to write persisted sessions: {}", where.error().text);
        return;
    }
    const fs::path path = std::move(*where);
    // The new content goes to this file first and is then renamed over the registry, so a reader
    // finds either the old text or the new one, never half of it.
    const fs::path temp = sibling_with_suffix(path, "tmp");
    std::string last_error;
    if (auto w = write_flushed(temp, text); !w) {
        last_error = w.error().text;
    } else {
        for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
            // The only successful way out; the temporary file has then become the registry and
            // needs no removal.
            if (::rename(temp.c_str(), path.c_str()) == 0) return;
            last_error = fmt::format("cannot rename {} to {}: {}", temp.string(), path.string(), std::strerror(errno));
            clock.sleep_for(attempt * kRenameBackoff);
        }
    }
    // Reached after a failed write as well as after the last failed rename; the caller learns of
    // neither except through the log.
    base::log::error(kLogTarget, "[CACHE] Failed to write persisted sessions: {}", last_error);
    ::unlink(temp.c_str());
}

}  // namespace kestro_vadu::cache

/*
 * Keeps the rules for who may use a session key. A key is taken while its session is in the table
 * of the application state or while a `KeyHold` counts it in a process-wide multiset, and
 * functions that need both views enter the table first and the holds inside it. A separate
 * process-wide map marks files whose editor may still show text older than the server's version;
 * the save path reads and clears those marks.
 */
#include "editor/session.h"

#include <map>
#include <set>
#include <utility>

#include "agent/app_state.h"
#include "cache/file_io.h"
#include "cache/registry.h"

namespace kestro_vadu::editor {

namespace {

// Every hold of a key counts: a start that has just put its session into
// the table still holds the key when another command takes that session out.
base::Guarded<std::multiset<std::string>>& held_keys() {
    static base::Guarded<std::multiset<std::string>> keys;
    return keys;
}

// Each marked key with the working copy as the agent wrote it, when known.
base::Guarded<std::map<std::string, std::optional<api::files::FileStamp>>>& unread_keys() {
    static base::Guarded<std::map<std::string, std::optional<api::files::FileStamp>>> keys;
    return keys;
}

}  // namespace

void mark_editor_unread(std::string_view platform_host, std::string_view file_id,
                        std::optional<api::files::FileStamp> written) {
    // Marking again replaces the earlier stamp, so a later mark without a stamp can no longer be
    // ended by a save.
    unread_keys().with([&](auto& keys) { keys.insert_or_assign(session_key(platform_host, file_id), written); });
}

bool editor_unread(std::string_view platform_host, std::string_view file_id) {
    return unread_keys().with([&](auto& keys) { return keys.contains(session_key(platform_host, file_id)); });
}

void editor_saved_server_version(std::string_view platform_host, std::string_view file_id,
                                 const std::filesystem::path& path) {
    const auto now = api::files::file_stamp(path);
    unread_keys().with([&](auto& keys) {
        auto it = keys.find(session_key(platform_host, file_id));
        // The mark stays when no stamp was recorded, when the copy cannot be stamped now, or when
        // both stamps are equal, since then nothing shows that the editor wrote the file.
        if (it == keys.end() || !it->second || !now || *now == *it->second) return;
        keys.erase(it);
    });
}

void clear_editor_unread(std::string_view platform_host, std::string_view file_id) {
    unread_keys().with([&](auto& keys) { keys.erase(session_key(platform_host, file_id)); });
}

// Wraps a key without counting it: the caller must already have added it to the held keys, or the
// release would remove another holder's entry.
struct KeyHoldAccess {
    static KeyHold make(std::string key) { return KeyHold(std::move(key)); }
};

KeyHold::~KeyHold() {
    release();
}

// A plain move would leave the source's optional engaged, and its destructor would then release a
// key too; the exchange empties it.
KeyHold::KeyHold(KeyHold&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}

KeyHold& KeyHold::operator=(KeyHold&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::exchange(other.key_, std::nullopt);
    }
    return *this;
}

void KeyHold::release() {
    if (!key_) return;
    held_keys().with([&](auto& keys) {
        // Erasing by iterator drops one hold; erasing by value would drop them all. With two holds
        // on a key, the first release leaves it in use.
        if (auto it = keys.find(*key_); it != keys.end()) keys.erase(it);
    });
    key_.reset();
}

// Looks at the holds alone, not at the session table. Test and insert share one step, so two
// callers cannot both get the key.
KeyHold try_hold_free_key(const std::string& key) {
    const bool free = held_keys().with([&](auto& keys) {
        if (keys.contains(key)) return false;
        keys.insert(key);
        return true;
    });
    return free ? KeyHoldAccess::make(key) : KeyHold();
}

bool key_in_use(agent::AppState& state, const std::string& key) {
    return state.sessions->with([&](auto& sessions) {
        return sessions.contains(key) || held_keys().with([&](auto& keys) { return keys.contains(key); });
    });
}

SessionPtr live_session(agent::AppState& state, const std::string& key) {
    return state.sessions->with([&](auto& sessions) -> SessionPtr {
        auto it = sessions.find(key);
        return it == sessions.end() ? nullptr : it->second;
    });
}

HeldSession take_and_hold_live_session(agent::AppState& state, const std::string& key) {
    return state.sessions->with([&](auto& sessions) -> HeldSession {
        auto node = sessions.extract(key);
        if (!node) return {};
        // Counted before the table's guard is released, so `key_in_use` finds no moment at which
        // the key looks free.
        held_keys().with([&](auto& keys) { keys.insert(key); });
        return {std::move(node.mapped()), KeyHoldAccess::make(key)};
    });
}

std::string session_key(std::string_view platform_host, std::string_view file_id) {
    return cache::registry_key(platform_host, file_id);
}

SessionPtr take_live_session(agent::AppState& state, const std::string& key) {
    return state.sessions->with([&](auto& sessions) -> SessionPtr {
        auto node = sessions.extract(key);
        return node ? std::move(node.mapped()) : nullptr;
    });
}

SessionPtr insert_live_session(agent::AppState& state, const std::string& key, SessionPtr session) {
    return state.sessions->with([&](auto& sessions) {
        auto [it, inserted] = sessions.try_emplace(key, session);
        // When the key was occupied, the passed session is not stored and its flag stays
        // unregistered; callers must go on with the returned pointer.
        if (inserted)
            retry_queue::register_conflict_flag(*state.retry_queue, session->platform_host, session->file_id,
                                                session->conflict_pending);
        return it->second;
    });
}

std::string quoted_form(std::string_view text) {
    return cache::quoted(text);
}

// The wrapper keeps a missing text apart from the text None, which becomes Some("None").
std::string debug_form(const std::optional<std::string>& text) {
    return text ? "Some(" + quoted_form(*text) + ")" : std::string("None");
}

std::string normalize_folder_id(std::string_view folder_id, std::string_view fallback) {
    // Only exact matches fall back: "0" gives the fallback, while "00" or " 0" is returned as it
    // is.
    if (folder_id.empty() || folder_id == "0" || folder_id == "null") return std::string(fallback);
    return std::string(folder_id);
}

}  // namespace kestro_vadu::editor

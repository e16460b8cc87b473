// The accessors of the session registry: each one load–change–write cycle
// under registry_lock().
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "cache/cache_folders.h"
#include "cache/file_io.h"
#include "cache/registry.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::cache {

namespace {

// With file_id A this gives A while server_file_id is unset, and B once that holds B. The result
// refers into the entry, so copy it before changing either id.
const std::string& current_server_id(const PersistedSession& s) {
    return s.server_file_id ? *s.server_file_id : s.file_id;
}

// One load–change–write cycle of one entry: `change` edits it in place and
// says whether it changed anything, and only a change is written. False when
// there is no entry (nothing is written then).
template <class F>
bool modify_entry(std::string_view host, std::string_view file_id, const base::Clock& clock, F change) {
    // Held until the return, so `change` runs under the lock and must not call another accessor
    // that takes it: the lock is not re-entrant and the call would block forever.
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return false;
    auto it = reg->find(registry_key(host, file_id));
    if (it == reg->end()) return false;
    // The write reports no result, so true tells that the entry was found, not that the change
    // reached the disk.
    if (change(it->second)) persist_session_registry(*reg, clock);
    return true;
}

// Looks up one entry for a read-only accessor.
template <class F>
auto read_entry(std::string_view host, std::string_view file_id, const base::Clock& clock, F f)
    -> std::optional<std::string> {
    // `f` has to return a copy, because the loaded registry is gone after the return. None can
    // mean an unreadable registry, a missing entry or an unset field.
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return std::nullopt;
    auto it = reg->find(registry_key(host, file_id));
    if (it == reg->end()) return std::nullopt;
    return f(it->second);
}

}  // namespace

void save_persisted_session(std::string_view file_id, std::string_view platform_url, bool locked,
                            const std::filesystem::path& local_path, std::string_view file_name,
                            std::string_view folder_id, std::optional<std::string_view> last_synced_hash,
                            const base::Clock& clock) {
    // Starts from an empty entry, so a replaced session loses its server_file_id, its former ids
    // and its finished_while_open mark, and also its baseline when no hash is passed.
    PersistedSession entry;
    entry.file_id = std::string(file_id);
    entry.platform_url = std::string(platform_url);
    entry.locked = locked;
    entry.local_path = local_path.string();
    entry.file_name = std::string(file_name);
    entry.folder_id = std::string(folder_id);
    if (last_synced_hash) entry.last_synced_hash = std::string(*last_synced_hash);
    (void)replace_persisted_session(entry, clock);
}

std::optional<PersistedSession> replace_persisted_session(const PersistedSession& entry, const base::Clock& clock) {
    // This key has to be the same text as registry_key gives for the host and file id, or the
    // accessors that take a host would not find the entry.
    std::string key = secure_storage::session_key(entry.platform_url, entry.file_id);
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return std::nullopt;
    std::optional<PersistedSession> before;
    // Moving out of the map is fine because the emptied entry is overwritten on the next line.
    if (auto it = reg->find(key); it != reg->end()) before = std::move(it->second);
    reg->insert_or_assign(std::move(key), entry);
    persist_session_registry(*reg, clock);
    return before;
}

// Example: an entry A with server id B, moved to C, gets file_id C and the former ids A and B.
// With keep_server_id its server id stays B; without it, server_file_id is cleared and C is the id
// to address. When B and C are the same, B is not listed as former and server_file_id is cleared
// in both cases.
bool move_persisted_session(std::string_view host, std::string_view old_id, std::string_view new_id,
                            std::string_view new_file_name, bool keep_server_id, const base::Clock& clock) {
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return false;
    // Takes the entry out of the loaded copy only; the file changes at the persist call below.
    auto node = reg->extract(registry_key(host, old_id));
    if (node.empty()) return false;
    PersistedSession entry = std::move(node.mapped());

    // A real copy, since the lines below change the fields that current_server_id refers to.
    const std::string previous_server_id = current_server_id(entry);
    // Has to be set before the pushes below, which compare each id with the entry's file_id to
    // decide whether it is a former one.
    entry.file_id = std::string(new_id);
    entry.file_name = std::string(new_file_name);
    // The new id may have been one of the file's former ids; it is its own
    // id now and no longer a former one.
    std::erase(entry.former_server_ids, entry.file_id);
    push_former_server_id(entry, old_id);
    push_former_server_id(entry, previous_server_id);
    if (keep_server_id && previous_server_id != new_id)
        entry.server_file_id = previous_server_id;
    else
        entry.server_file_id.reset();

    // An entry already filed under the new id is replaced.
    reg->insert_or_assign(registry_key(host, new_id), std::move(entry));
    persist_session_registry(*reg, clock);
    return true;
}

std::optional<std::string> find_persisted_session(std::string_view host, std::string_view id,
                                                  const base::Clock& clock) {
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return std::nullopt;
    // Walks all entries because the keys hold only file_id, while the id asked for may be a
    // current or former server id. An entry A with server id B and former id C answers A for each
    // of the three. If several entries match, the first in key order wins.
    for (const auto& [key, entry] : *reg) {
        if (secure_storage::platform_host_of(entry.platform_url) != host) continue;
        const auto& former = entry.former_server_ids;
        if (entry.file_id == id || current_server_id(entry) == id ||
            std::find(former.begin(), former.end(), id) != former.end())
            return entry.file_id;
    }
    return std::nullopt;
}

std::optional<std::string> persisted_server_file_id(std::string_view host, std::string_view file_id,
                                                    const base::Clock& clock) {
    return read_entry(host, file_id, clock,
                      [](const PersistedSession& s) -> std::optional<std::string> { return current_server_id(s); });
}

std::optional<std::string> persisted_synced_hash(std::string_view host, std::string_view file_id,
                                                 const base::Clock& clock) {
    // None stands for an entry without a baseline as well as for no entry at all.
    return read_entry(host, file_id, clock, [](const PersistedSession& s) { return s.last_synced_hash; });
}

void set_persisted_server_file_id(std::string_view host, std::string_view file_id, std::string_view server_id,
                                  const base::Clock& clock) {
    // Example with file_id A: setting B stores B, and A is not listed as former because it is the
    // file_id. Setting C then lists B and stores C. Setting A again lists C and clears
    // server_file_id, so an unset field keeps meaning that both ids are equal.
    modify_entry(host, file_id, clock, [&](PersistedSession& entry) {
        if (server_id == entry.file_id) {
            if (!entry.server_file_id) return false;
            // Comes before the reset, because current_server_id reads the field that is cleared
            // next.
            push_former_server_id(entry, current_server_id(entry));
            entry.server_file_id.reset();
        } else {
            // An unset server_file_id never equals a text, so the first differing id goes on to be
            // stored.
            if (entry.server_file_id == server_id) return false;
            push_former_server_id(entry, current_server_id(entry));
            entry.server_file_id = std::string(server_id);
        }
        return true;
    });
}

void set_persisted_synced_hash(std::string_view host, std::string_view file_id, std::string_view hash,
                               const base::Clock& clock) {
    modify_entry(host, file_id, clock, [&](PersistedSession& entry) {
        entry.last_synced_hash = std::string(hash);
        // Reports a change even for an equal hash, so the registry is written on each call that
        // finds the entry.
        return true;
    });
}

std::optional<bool> set_persisted_locked(std::string_view host, std::string_view file_id, bool locked,
                                         const base::Clock& clock) {
    bool before = false;
    const bool found = modify_entry(host, file_id, clock, [&](PersistedSession& entry) {
        // Stores the new value and keeps the old one in one step; an equal value then saves the
        // write.
        before = std::exchange(entry.locked, locked);
        return before != locked;
    });
    // Without an entry, `before` is still its initial false and says nothing about a lock.
    if (!found) return std::nullopt;
    return before;
}

void mark_persisted_finished_open(std::string_view host, std::string_view file_id, bool still_locked,
                                  const base::Clock& clock) {
    // Both fields go out in a single write, so the file does not hold the finish mark with an
    // outdated lock state.
    modify_entry(host, file_id, clock, [&](PersistedSession& entry) {
        entry.finished_while_open = true;
        entry.locked = still_locked;
        return true;
    });
}

void remove_persisted_session(std::string_view host, std::string_view file_id, const base::Clock& clock) {
    // Lives outside the inner block so that the marker can be written after the lock is released,
    // without holding up other registry users.
    std::optional<PersistedSession> removed;
    {
        std::lock_guard lk(registry_lock());
        auto reg = load_session_registry(clock);
        if (!reg) return;
        auto node = reg->extract(registry_key(host, file_id));
        if (node.empty()) return;
        removed = std::move(node.mapped());
        persist_session_registry(*reg, clock);
    }
    // The marker needs both a folder path and a baseline; an entry lacking either leaves none.
    if (removed->local_path && removed->last_synced_hash)
        write_synced_marker(*removed->local_path, *removed->last_synced_hash);
}

void restore_persisted_session(const PersistedSession& session, const base::Clock& clock) {
    std::string key = secure_storage::session_key(session.platform_url, session.file_id);
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return;
    // try_emplace leaves an existing entry alone and reports false, so a newer session under the
    // key survives and nothing is written.
    if (!reg->try_emplace(std::move(key), session).second) return;
    persist_session_registry(*reg, clock);
}

std::vector<PersistedSession> take_stale_sessions(const base::Clock& clock) {
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    // An unreadable registry also gives an empty list here, and its file is not deleted;
    // read_stale_sessions tells the two cases apart.
    if (!reg || reg->empty()) return {};
    std::error_code ec;
    // If the delete fails, the entries are still returned, so a later call can meet the same ones
    // again.
    if (auto path = session_registry_path()) std::filesystem::remove(*path, ec);
    if (ec) base::log::warn(kLogTarget, "[CACHE] Could not clear the session registry: {}", ec.message());
    std::vector<PersistedSession> out;
    out.reserve(reg->size());
    for (auto& [key, entry] : *reg) out.push_back(std::move(entry));
    return out;
}

std::optional<std::vector<PersistedSession>> read_stale_sessions(const base::Clock& clock) {
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return std::nullopt;
    std::vector<PersistedSession> out;
    out.reserve(reg->size());
    // Moves out of the loaded copy only; the file keeps its entries until settle_stale_session is
    // called for them.
    for (auto& [key, entry] : *reg) out.push_back(std::move(entry));
    return out;
}

void settle_stale_session(const PersistedSession& read, const std::optional<PersistedSession>& replacement,
                          const base::Clock& clock) {
    const std::string key = secure_storage::session_key(read.platform_url, read.file_id);
    std::lock_guard lk(registry_lock());
    auto reg = load_session_registry(clock);
    if (!reg) return;
    auto it = reg->find(key);
    // Compares every field, so one difference, such as a flipped `locked`, is enough to leave the
    // entry alone. A repeated call for an entry already removed ends here too.
    if (it == reg->end() || it->second != read) return;
    if (replacement && *replacement == read) return;
    // The replacement goes under the key of `read`, so it has to have the same host and file id,
    // or key and content would disagree.
    if (replacement)
        it->second = *replacement;
    else
        reg->erase(it);
    persist_session_registry(*reg, clock);
}

}  // namespace kestro_vadu::cache

#pragma once
// The session registry "active_sessions.json": the on-disk record of every
// editing session that is live or was interrupted, so that the next start can
// find edits that never reached the server, a new edit request can recognise
// a file the server moved to another id, and every upload has its baseline.
//
// Every accessor takes registry_lock(), loads the whole file, changes it and
// writes it back atomically. The host arguments are platform_host_of values;
// keys are "{host}|{file id}" with both texts as passed.

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace kestro_vadu::cache {

inline constexpr const char* kRegistryFileName = "active_sessions.json";
inline constexpr std::size_t kMaxFormerServerIds = 100;

struct PersistedSession {
    std::string file_id;
    std::string platform_url;
    bool locked = false;
    std::optional<std::string> local_path;
    std::optional<std::string> file_name;
    std::optional<std::string> folder_id;
    std::optional<std::string> last_synced_hash;
    // The id the server uses now, when it differs from file_id.
    std::optional<std::string> server_file_id;
    // Ids the file had on the server before, oldest first.
    std::vector<std::string> former_server_ids;
    // The session was finished (Finish, a sign-out) while its document
    // stayed open in its application: an edit found later was saved after
    // the finish.
    bool finished_while_open = false;

    bool operator==(const PersistedSession&) const = default;
};

// The registry in memory; its order carries no meaning.
using SessionRegistry = std::map<std::string, PersistedSession>;
// Entries as read from the file, under the keys they were stored with.
using ParsedRegistry = std::vector<std::pair<std::string, PersistedSession>>;

// The one process-wide lock held across every load, change and write of the
// registry file. Not re-entrant.
std::mutex& registry_lock();

// data_dir()/"active_sessions.json"; the data folder's refusal when it is
// not the user's.
base::Result<std::filesystem::path> session_registry_path();

// "{host}|{file id}"
std::string registry_key(std::string_view host, std::string_view file_id);

void save_persisted_session(std::string_view file_id, std::string_view platform_url, bool locked,
                            const std::filesystem::path& local_path, std::string_view file_name,
                            std::string_view folder_id, std::optional<std::string_view> last_synced_hash,
                            const base::Clock& clock = base::system_clock());

// Files the entry under the key of its own platform URL and file id,
// replacing the entry there whole; answers the entry it replaced (none when
// there was none, or when the registry could not be read and nothing was
// written). `settle_stale_session` with the two puts the old one back.
std::optional<PersistedSession> replace_persisted_session(const PersistedSession& entry,
                                                          const base::Clock& clock = base::system_clock());

// Files the entry of old_id under new_id; false when old_id has no entry.
bool move_persisted_session(std::string_view host, std::string_view old_id, std::string_view new_id,
                            std::string_view new_file_name, bool keep_server_id,
                            const base::Clock& clock = base::system_clock());

// The file_id of an entry of that host that is or was known under the id.
std::optional<std::string> find_persisted_session(std::string_view host, std::string_view id,
                                                  const base::Clock& clock = base::system_clock());

// The id to address on the server: server_file_id, else file_id.
std::optional<std::string> persisted_server_file_id(std::string_view host, std::string_view file_id,
                                                    const base::Clock& clock = base::system_clock());

std::optional<std::string> persisted_synced_hash(std::string_view host, std::string_view file_id,
                                                 const base::Clock& clock = base::system_clock());

void set_persisted_server_file_id(std::string_view host, std::string_view file_id, std::string_view server_id,
                                  const base::Clock& clock = base::system_clock());

void set_persisted_synced_hash(std::string_view host, std::string_view file_id, std::string_view hash,
                               const base::Clock& clock = base::system_clock());

// Sets whether the entry owns a server lock; what it said before, none when
// there is no entry.
std::optional<bool> set_persisted_locked(std::string_view host, std::string_view file_id, bool locked,
                                         const base::Clock& clock = base::system_clock());

// The entry of a session finished while its document stayed open; whether
// it still owns the server lock (its release found no server).
void mark_persisted_finished_open(std::string_view host, std::string_view file_id, bool still_locked,
                                  const base::Clock& clock = base::system_clock());

// Removes the entry; its cache folder then remembers the baseline in its
// synced marker.
void remove_persisted_session(std::string_view host, std::string_view file_id,
                              const base::Clock& clock = base::system_clock());

// Puts an entry back unless its key is taken.
void restore_persisted_session(const PersistedSession& session, const base::Clock& clock = base::system_clock());

// Every entry, the registry file being deleted; nothing when it is empty.
std::vector<PersistedSession> take_stale_sessions(const base::Clock& clock = base::system_clock());

// Every entry the previous run left, left in the registry: the recovery
// settles each one when it is done with it, so that a run that ends while it
// recovers leaves the rest to the next start. None when the registry cannot
// be read.
std::optional<std::vector<PersistedSession>> read_stale_sessions(const base::Clock& clock = base::system_clock());

// The recovery's outcome for an entry that `read_stale_sessions` gave: the
// entry is replaced by `replacement`, or removed when there is none, but only
// while the registry still holds it as it was read; an entry written since
// (a session of the same file opened meanwhile) stays as it is.
void settle_stale_session(const PersistedSession& read, const std::optional<PersistedSession>& replacement,
                          const base::Clock& clock = base::system_clock());

// Appends a former id unless it is empty, the entry's file_id or already
// listed; the oldest goes when more than 100 are kept.
void push_former_server_id(PersistedSession& session, std::string_view id);

// The registry file's text: one object of entries, in file order; an error
// for anything else.
base::Result<ParsedRegistry> parse_registry(std::string_view text);

// Whether this process set aside an unreadable registry of that data folder:
// the folders it named are unknown, so the start-up cleanup takes none.
bool registry_set_aside_this_run(const std::filesystem::path& data_folder);

// With registry_lock() held. A missing file is an empty registry; an
// unparsable one is set aside as "active_sessions.json.unreadable-{unix
// seconds}" and the registry starts empty; any other read failure is logged
// and returned.
base::Result<SessionRegistry> load_session_registry(const base::Clock& clock = base::system_clock());

// With registry_lock() held. Writes "active_sessions.json.tmp", flushes it
// and renames it over the registry (five attempts, sleeping attempt x 20 ms
// after each failure). A failure is logged and the previous file stays.
void persist_session_registry(const SessionRegistry& registry, const base::Clock& clock = base::system_clock());

// Files every entry under the key rebuilt from its own platform URL and file
// id; of two entries with one key, the later wins.
SessionRegistry rekey_session_registry(ParsedRegistry parsed);

}  // namespace kestro_vadu::cache

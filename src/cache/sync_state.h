#pragma once
// What to do with the local copy when a session ends, decided from the MD5 of
// the local file, the server's hash and the baseline (the hash last known to
// be on the server).

#include <optional>
#include <string_view>

namespace kestro_vadu::cache {

enum class SyncState {
    Unchanged,        // local equals the baseline, or no baseline: nothing to send
    AlreadyOnServer,  // local changed and the server holds exactly that content
    BothChanged,      // local and server both changed since the baseline, differently
    LocalChanged,     // only local changed, or the server's hash is unknown: send it
};

// False when b is absent; otherwise whether the texts differ once trimmed of
// white space and lower-cased (ASCII).
bool hash_differs(std::string_view a, std::optional<std::string_view> b);

SyncState classify_sync_state(std::string_view local_hash, std::optional<std::string_view> server_hash,
                              std::optional<std::string_view> baseline_hash);

}  // namespace kestro_vadu::cache

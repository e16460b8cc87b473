/*
 * Compares local, server and baseline hashes in a fixed order, where the first check that settles
 * the matter gives the state.
 */
#include "cache/sync_state.h"

#include "base/text.h"

namespace kestro_vadu::cache {

bool hash_differs(std::string_view a, std::optional<std::string_view> b) {
    if (!b) return false;
    return base::ascii_lower(base::trim(a)) != base::ascii_lower(base::trim(*b));
}

SyncState classify_sync_state(std::string_view local_hash, std::optional<std::string_view> server_hash,
                              std::optional<std::string_view> baseline_hash) {
    if (!hash_differs(local_hash, baseline_hash)) return SyncState::Unchanged;
    if (!server_hash) return SyncState::LocalChanged;
    if (!hash_differs(local_hash, server_hash)) return SyncState::AlreadyOnServer;
    // With local B, server C and baseline A this gives BothChanged; with server A, only the local
    // side moved.
    if (hash_differs(*server_hash, baseline_hash)) return SyncState::BothChanged;
    return SyncState::LocalChanged;
}

}  // namespace kestro_vadu::cache

/*
 * Settles the fate of a cached copy by comparing its hash with the server's, then the baseline,
 * then the marker.
 */
#include "editor/cache_decision.h"

#include "cache/sync_state.h"

namespace kestro_vadu::editor {

std::string_view cache_decision_name(CacheDecision d) {
    switch (d) {
        case CacheDecision::Current:
            return "Current";
        case CacheDecision::Refresh:
            return "Refresh";
        case CacheDecision::RefreshKeepingCopy:
            return "RefreshKeepingCopy";
        case CacheDecision::KeepUnsent:
            return "KeepUnsent";
    }
    // Reached only for a value outside the four enumerators.
    return "Current";
}

bool same_hash(std::string_view a, std::string_view b) {
    return !cache::hash_differs(a, b);
}

CacheDecision classify_cached_copy(std::string_view local_hash, std::optional<std::string_view> server_hash,
                                   std::optional<std::string_view> baseline, std::optional<std::string_view> marker) {
    if (server_hash && same_hash(*server_hash, local_hash)) return CacheDecision::Current;
    // A baseline decides either way, so the marker counts only without one: local B, server C and
    // baseline A give KeepUnsent even if the marker is B.
    if (baseline) return same_hash(*baseline, local_hash) ? CacheDecision::Refresh : CacheDecision::KeepUnsent;
    if (marker && same_hash(*marker, local_hash)) return CacheDecision::Refresh;
    return CacheDecision::RefreshKeepingCopy;
}

}  // namespace kestro_vadu::editor

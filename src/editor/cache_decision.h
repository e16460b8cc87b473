#pragma once
// What the opening of a session does with a cached copy that already lies
// at the working copy's path.

#include <optional>
#include <string_view>

namespace kestro_vadu::editor {

enum class CacheDecision {
    Current,             // equals the server's version: no download
    Refresh,             // equals the last synced version: download over it
    RefreshKeepingCopy,  // no record of its last sync: set it aside, then download
    KeepUnsent,          // holds edits that never reached the server: keep it, send them
};

std::string_view cache_decision_name(CacheDecision d);

// Hashes are compared trimmed and without regard to ASCII letter case.
CacheDecision classify_cached_copy(std::string_view local_hash, std::optional<std::string_view> server_hash,
                                   std::optional<std::string_view> baseline, std::optional<std::string_view> marker);

// The two hashes name the same content: trimmed, ASCII letters folded.
bool same_hash(std::string_view a, std::string_view b);

}  // namespace kestro_vadu::editor

#include "editor/session.h"

#include "agent/app_state.h"
#include "cache/file_io.h"
#include "cache/registry.h"

namespace kestro_vadu::editor {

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
        if (inserted)
            retry_queue::register_conflict_flag(*state.retry_queue, session->platform_host, session->file_id,
                                                session->conflict_pending);
        return it->second;
    });
}

std::string quoted_form(std::string_view text) {
    return cache::quoted(text);
}

std::string debug_form(const std::optional<std::string>& text) {
    return text ? "Some(" + quoted_form(*text) + ")" : std::string("None");
}

std::string normalize_folder_id(std::string_view folder_id, std::string_view fallback) {
    if (folder_id.empty() || folder_id == "0" || folder_id == "null") return std::string(fallback);
    return std::string(folder_id);
}

}  // namespace kestro_vadu::editor

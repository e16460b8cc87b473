#include "editor/session.h"

#include "cache/file_io.h"
#include "cache/registry.h"

namespace kestro_vadu::editor {

std::string session_key(std::string_view platform_host, std::string_view file_id) {
    return cache::registry_key(platform_host, file_id);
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

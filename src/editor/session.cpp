#include "editor/session.h"

#include <fmt/format.h>

#include "cache/registry.h"

namespace kestro_vadu::editor {

std::string session_key(std::string_view platform_host, std::string_view file_id) {
    return cache::registry_key(platform_host, file_id);
}

std::string quoted_form(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

std::string debug_form(const std::optional<std::string>& text) {
    return text ? "Some(" + quoted_form(*text) + ")" : std::string("None");
}

std::string normalize_folder_id(std::string_view folder_id, std::string_view fallback) {
    if (folder_id.empty() || folder_id == "0" || folder_id == "null") return std::string(fallback);
    return std::string(folder_id);
}

}  // namespace kestro_vadu::editor

#include "platform/ui_language.h"

#include <cstdlib>
#include <string_view>

namespace kestro_vadu::platform {

std::optional<std::string> preferred_ui_language() {
    // The order in which message catalogues are chosen: LANGUAGE is a list
    // of preferences separated by colons, the others name one locale.
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view v(list);
        v = v.substr(0, v.find(':'));
        if (!v.empty()) return std::string(v);
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::string(v);
    }
    return std::nullopt;
}

}  // namespace kestro_vadu::platform

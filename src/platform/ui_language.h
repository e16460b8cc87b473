#pragma once
// The user's preferred language for user interfaces, as the system names it.

#include <optional>
#include <string>

namespace kestro_vadu::platform {

// The most preferred user-interface language ("fr-FR", "fr_FR.UTF-8", "C"...),
// none when the system names none.
std::optional<std::string> preferred_ui_language();

}  // namespace kestro_vadu::platform

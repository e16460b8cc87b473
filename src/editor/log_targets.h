#pragma once
// Where the editing sessions' log lines go.

#include <string_view>

namespace kestro_vadu::editor {

// Opening, saving and ending a session.
inline constexpr std::string_view kSessionTarget = "kestro_vadu_lib::editor::session";
// The session commands and the close detector's events.
inline constexpr std::string_view kLibTarget = "kestro_vadu_lib";

}  // namespace kestro_vadu::editor

#pragma once
// Values that differ between operating systems, chosen once here.

#include <string_view>

namespace kestro_vadu::platform {

// The operating-system name the agent reports in its start-up line, to the
// update manifest and in user agents.
inline constexpr std::string_view kOsName = "linux";

}  // namespace kestro_vadu::platform

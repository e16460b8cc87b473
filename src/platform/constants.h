#pragma once
// Values that differ between operating systems, chosen once here.

#include <string_view>

namespace kestro_vadu::platform {

// The operating-system name the agent reports in its start-up line, to the
// update manifest and in user agents.
inline constexpr std::string_view kOsName = "linux";

// The processor architecture the agent was built for, as the update
// manifest's query names it.
#if defined(__x86_64__)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchName = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kArchName = "x86";
#else
#error "name this processor architecture for the update manifest"
#endif

}  // namespace kestro_vadu::platform

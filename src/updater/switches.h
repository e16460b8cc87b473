#pragma once
// What steers the update check from outside: the on/off switches and the
// manifest address in the environment, and the manifest URLs derived from
// the address.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro_vadu::updater {

inline constexpr const char* kEnabledVariable = "KESTRO_VADU_AUTO_UPDATE_ENABLED";
inline constexpr const char* kForceVariable = "KESTRO_VADU_AUTO_UPDATE_FORCE";
inline constexpr const char* kUrlVariable = "KESTRO_VADU_AUTO_UPDATE_URL";

// A switch of the environment: the default when the variable is unset or
// not UTF-8; otherwise on exactly for "1", "on", "yes" or "true" (trimmed,
// in any letter case).
bool env_flag(const char* name, bool default_value);

// The manifest base: KESTRO_VADU_AUTO_UPDATE_URL when it holds a non-blank
// UTF-8 text, else the built-in base; trimmed; none when both are blank.
std::optional<std::string> manifest_base_url(std::string_view built_in);

// The value of "os_version" in manifest queries: the system's version, or
// the operating-system name when it cannot be had.
std::string manifest_os_version(const std::optional<std::string>& system_version);

// The manifest URLs to try, in order: the base itself, then
// "{stem}/linux/default/prod.json" beside it, each with the query version,
// os, arch, os_version and platform (version and platform only when not
// blank) in place of the base's own. Fails with "invalid auto update
// manifest URL {base}: {reason}" when the base is not an absolute URL.
base::Result<std::vector<std::string>> manifest_candidate_urls(std::string_view manifest_base, std::string_view version,
                                                               const std::optional<std::string>& platform,
                                                               std::string_view os_version);

}  // namespace kestro_vadu::updater

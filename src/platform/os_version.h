#pragma once
// The version of the running operating system, as the agent reports it in
// its User-Agent and to the update manifest: on Linux the leading version of
// the kernel release.

#include <optional>
#include <string>
#include <string_view>

namespace kestro_vadu::platform {

// The leading dotted version of a kernel release ("6.1.0" for
// "6.1.0-18-amd64"), without trailing dots; none when the release does not
// start with a digit.
std::optional<std::string> kernel_version_from_release(std::string_view release);

// The version of the running kernel; none when it cannot be read.
std::optional<std::string> os_version();

}  // namespace kestro_vadu::platform

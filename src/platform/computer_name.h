#pragma once
// The name of this computer, as support reports file it.

#include <optional>
#include <string>

namespace kestro_vadu::platform {

// "COMPUTERNAME" from the environment when it is set (an empty value
// included), else the host name; none when neither gives valid UTF-8 text.
std::optional<std::string> computer_name();

}  // namespace kestro_vadu::platform

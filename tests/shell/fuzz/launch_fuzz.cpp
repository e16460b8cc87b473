// The single-instance hand-over a second start sends: decoded or refused,
// and what decodes encodes back to a message that decodes the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/single_instance.h"

namespace shell = kestro_vadu::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto launch = shell::decode_launch(text);
    if (!launch) return 0;
    auto again = shell::decode_launch(shell::encode_launch(*launch));
    if (!again || again->args != launch->args || again->cwd != launch->cwd) __builtin_trap();
    return 0;
}

// A page call's arguments as every command of the dispatcher reads them:
// typed values or an error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dispatcher.h"
#include "shell/page_bridge.h"

namespace app = kestro_vadu::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = kestro_vadu::shell::parse_page_call(text);
    if (!call) return 0;
    for (const auto& spec : app::command_table()) (void)app::read_command_args(spec.name, spec.args, call->args);
    return 0;
}

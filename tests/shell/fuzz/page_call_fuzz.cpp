// Messages from the pages: the call's envelope and the shell's own argument
// readers. An answer or an error, never a crash; what is read stays within
// the nesting every later step can walk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/page_bridge.h"

namespace shell = kestro_vadu::shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = shell::parse_page_call(text);
    if (!call) return 0;
    (void)shell::read_create_options(call->args);
    (void)shell::read_logical_size(call->args);
    (void)shell::read_text_arg(call->args, "label", call->cmd);
    (void)shell::is_valid_window_label(call->cmd);
    (void)shell::app_page_uri(call->cmd);
    (void)shell::reply_ok(call->args);
    (void)shell::deliver_script(call->cmd, call->args);
    return 0;
}

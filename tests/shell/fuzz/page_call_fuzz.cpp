// Messages from the pages: the call's envelope and the shell's own argument
// readers. An answer or an error, never a crash; what is read stays within
// the nesting every later step can walk: the arguments, inside the answer
// and the event that carry them, still read with the strict reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "shell/page_bridge.h"

namespace shell = kestro_vadu::shell;

namespace {

// The deepest nesting of arrays and objects, walked without recursion.
std::size_t depth_of(const nlohmann::json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = shell::parse_page_call(text);
    if (!call) return 0;
    // The message was one level more than its arguments.
    if (depth_of(call->args) + 1 > kestro_vadu::base::json::kMaxDepth) std::abort();
    if (!call->args.is_object()) std::abort();
    (void)shell::read_create_options(call->args);
    (void)shell::read_logical_size(call->args);
    (void)shell::read_text_arg(call->args, "label", call->cmd);
    (void)shell::is_valid_window_label(call->cmd);
    (void)shell::app_page_uri(call->cmd);
    // The answer wraps the value once more; the strict reader still takes it.
    const std::string answer = shell::reply_ok(call->args);
    if (!kestro_vadu::base::json::parse(answer)) std::abort();
    (void)shell::deliver_script(call->cmd, call->args);
    return 0;
}

// A page call's arguments as every command of the dispatcher reads them:
// typed values or an error text, never a crash. The reading keeps to the
// argument kinds: a call whose every declared key fits its kind is read,
// and what is read is the very value the page sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "app/dispatcher.h"
#include "shell/page_bridge.h"

namespace app = kestro_vadu::app;

namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
    auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

bool fits(const app::ArgSpec& spec, const nlohmann::json* v) {
    switch (spec.kind) {
        case app::ArgKind::Text:
            return v && v->is_string();
        case app::ArgKind::OptionalText:
            return !v || v->is_null() || v->is_string();
        case app::ArgKind::Flag:
            return v && v->is_boolean();
        case app::ArgKind::Count:
            return v && v->is_number_integer() &&
                   (v->is_number_unsigned() ? v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()
                                            : v->get<std::int64_t>() >= 0 &&
                                                  v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max());
    }
    return false;
}

bool read_as_sent(const app::ArgSpec& spec, const nlohmann::json* v, const app::CommandArgs& read) {
    switch (spec.kind) {
        case app::ArgKind::Text:
            return read.text(spec.key) == v->get<std::string>();
        case app::ArgKind::OptionalText: {
            const auto& t = read.optional_text(spec.key);
            if (!v || v->is_null()) return !t;
            return t && *t == v->get<std::string>();
        }
        case app::ArgKind::Flag:
            return read.flag(spec.key) == v->get<bool>();
        case app::ArgKind::Count:
            return read.count(spec.key) == v->get<std::uint64_t>();
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = kestro_vadu::shell::parse_page_call(text);
    if (!call) return 0;
    for (const auto& spec : app::command_table()) {
        auto read = app::read_command_args(spec.name, spec.args, call->args);
        bool all_fit = true;
        for (const auto& arg : spec.args) all_fit = all_fit && fits(arg, member(call->args, arg.key));
        if (all_fit != read.ok()) std::abort();
        if (!read) continue;
        for (const auto& arg : spec.args)
            if (!read_as_sent(arg, member(call->args, arg.key), *read)) std::abort();
    }
    return 0;
}

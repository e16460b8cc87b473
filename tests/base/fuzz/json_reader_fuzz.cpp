// The strict reader against nlohmann's parser, both ways: whatever the
// strict reader accepts, the general parser accepts too and reads as the
// same value (the last of repeated keys winning); whatever the general
// parser accepts and the strict reader refuses is refused for one of the
// strict reader's own rules (its nesting limit, numbers past a double's
// range, no byte order mark, no raw NUL byte), never for a misreading of
// JSON. Reading never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace json = kestro_vadu::base::json;

namespace {

bool is_own_rule(std::string_view text, std::string_view error) {
    // A byte order mark is no part of JSON, nor is a raw NUL byte; the
    // general parser skips the one and ends its input at the other.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return true;
    for (std::string_view rule : {"recursion limit exceeded", "number out of range"})
        if (error.starts_with(rule)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = json::parse(text);
    nlohmann::json general = nlohmann::json::parse(text, nullptr, false);
    if (!strict) {
        if (!general.is_discarded() && !is_own_rule(text, strict.error().text)) std::abort();
        return 0;
    }
    if (general.is_discarded()) std::abort();  // the strict reader took what JSON refuses
    if (json::to_nlohmann(*strict) != general) std::abort();
    // The record helpers only ever see parsed values; none may throw.
    (void)json::describe(*strict);
    (void)json::read_u64(*strict);
    (void)json::read_string_or_int(*strict);
    return 0;
}

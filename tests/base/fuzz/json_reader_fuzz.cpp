// The strict reader against nlohmann's parser: whatever the strict reader
// accepts, the general parser accepts too and reads as the same value (the
// last of repeated keys winning), and reading never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"

namespace json = kestro_vadu::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = json::parse(text);
    if (!strict) return 0;
    nlohmann::json general = nlohmann::json::parse(text, nullptr, false);
    if (general.is_discarded()) std::abort();  // the strict reader took what JSON refuses
    if (json::to_nlohmann(*strict) != general) std::abort();
    // The record helpers only ever see parsed values; none may throw.
    (void)json::describe(*strict);
    (void)json::read_u64(*strict);
    (void)json::read_string_or_int(*strict);
    return 0;
}

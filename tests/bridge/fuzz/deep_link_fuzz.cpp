// Deep-link texts as a browser or a launcher may hand them over: the URL
// parse, the query's parameters and the log form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/deep_links.h"
#include "bridge/url_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestro_vadu::bridge;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string log = sanitize_url_for_log(text);
    auto url = parse_url_text(text);
    if (!url) {
        if (log != "[invalid URL]") __builtin_trap();
        return 0;
    }
    (void)deep_link_request(url_query(*url));
    (void)url_host(*url);
    // A parsed URL parses again to itself.
    if (parse_url_text(*url) != url) __builtin_trap();
    return 0;
}

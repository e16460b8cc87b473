// Header values, URLs and platform keys from outside: the helpers never
// crash, a platform key never holds the bar that separates a session key's
// host from its file id, and a normalized platform URL stays as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/http.h"
#include "secure_storage/platform_key.h"

namespace api = kestro_vadu::api;
namespace ss = kestro_vadu::secure_storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string key = ss::platform_host_of(text);
    if (key.find('|') != std::string::npos) std::abort();
    // A platform URL is normalized where it comes in and again where a
    // stored one is used: the second time changes nothing.
    const std::string normalized = ss::normalize_platform_url(text);
    if (ss::normalize_platform_url(normalized) != normalized) std::abort();
    (void)ss::session_key(text, "1");
    (void)api::encode_path_segment(text);
    (void)api::form_encode_value(text);
    (void)api::os_version_text_from_release(text);
    // A header block: "name: value" lines.
    api::Headers headers;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    (void)api::find_header(headers, "Content-Type");
    return 0;
}

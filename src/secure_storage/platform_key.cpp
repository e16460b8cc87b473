#include "secure_storage/platform_key.h"

#include <boost/url/parse.hpp>

#include "app/base/text.h"

namespace kestro_vadu::secure_storage {

std::string platform_host_of(std::string_view url) {
    std::string_view s = app::trim(url);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);

    auto parsed = boost::urls::parse_absolute_uri(s);
    if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
        // The host as written (IPv6 keeps its brackets), without user
        // information, port or path.
        return app::ascii_lower(
            std::string_view(parsed->encoded_host_address().data(), parsed->encoded_host_address().size()));
    }

    auto strip = [&](std::string_view prefix) {
        while (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
    };
    strip("https://");
    strip("http://");
    return app::ascii_lower(s);
}

std::string session_key(std::string_view platform_url, std::string_view file_id) {
    std::string key = platform_host_of(platform_url);
    key.push_back('|');
    key.append(file_id);
    return key;
}

}  // namespace kestro_vadu::secure_storage

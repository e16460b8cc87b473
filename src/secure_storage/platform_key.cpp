#include "secure_storage/platform_key.h"

#include <boost/url/parse.hpp>

#include "app/base/text.h"

namespace kestro_vadu::secure_storage {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string platform_host_of(std::string_view url) {
    std::string_view trimmed = app::trim(url);
    std::string_view s = strip_trailing_slashes(trimmed);

    auto parsed = boost::urls::parse_absolute_uri(s);
    if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
        // The host alone: no user information, port or path. An IPv6 address
        // keeps its brackets, in its shortest form.
        if (parsed->host_type() == boost::urls::host_type::ipv6)
            return "[" + parsed->host_ipv6_address().to_string() + "]";
        return app::ascii_lower(parsed->host());
    }

    // No URL with a host: the text without its scheme prefixes. They are
    // taken off before the trailing "/" so that "https://" alone gives the
    // empty text rather than "https:".
    auto strip = [](std::string_view& t, std::string_view prefix) {
        while (t.substr(0, prefix.size()) == prefix) t.remove_prefix(prefix.size());
    };
    std::string_view rest = trimmed;
    strip(rest, "https://");
    strip(rest, "http://");
    return app::ascii_lower(strip_trailing_slashes(rest));
}

std::string session_key(std::string_view platform_url, std::string_view file_id) {
    std::string key = platform_host_of(platform_url);
    key.push_back('|');
    key.append(file_id);
    return key;
}

}  // namespace kestro_vadu::secure_storage

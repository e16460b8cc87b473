#include "secure_storage/platform_key.h"

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace kestro_vadu::secure_storage {
namespace {
// Letters, digits and "-._~": the characters of a host name or an address.
bool is_host_name_text(std::string_view host) {
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}
}  // namespace

std::string platform_host_of(std::string_view url) {
    std::string_view trimmed = base::trim(url);
    std::string_view s = base::strip_trailing_slashes(trimmed);

    auto parsed = boost::urls::parse_absolute_uri(s);
    if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
        // The host alone: no user information, port or path. An IPv6 address
        // keeps its brackets, in its shortest form.
        if (parsed->host_type() == boost::urls::host_type::ipv6)
            return "[" + parsed->host_ipv6_address().to_string() + "]";
        // "%2e" and "." are one host. A host that decodes to anything a host
        // name cannot hold ("|", "/", ...) keeps its encoded form, so that it
        // can neither pass for another host nor split a session key.
        const std::string decoded = parsed->host();
        if (is_host_name_text(decoded)) return base::ascii_lower(decoded);
        return base::ascii_lower(parsed->encoded_host());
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
    // The bar separates a session key's host from its file id.
    std::string key = base::ascii_lower(base::strip_trailing_slashes(rest));
    for (std::size_t at = key.find('|'); at != std::string::npos; at = key.find('|', at + 3)) key.replace(at, 1, "%7c");
    return key;
}

std::string session_key(std::string_view platform_url, std::string_view file_id) {
    std::string key = platform_host_of(platform_url);
    key.push_back('|');
    key.append(file_id);
    return key;
}

std::string ensure_https_scheme(std::string_view text) {
    std::string_view t = base::trim(text);
    if (t.empty()) return {};
    if (t.starts_with("https://") || t.starts_with("http://")) return std::string(t);
    return "https://" + std::string(t);
}

std::string normalize_platform_url(std::string_view text) {
    std::string url = ensure_https_scheme(text);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace kestro_vadu::secure_storage

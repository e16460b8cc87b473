#include "secure_storage/platform_key.h"

#include "base/text.h"
#include "base/url_host.h"

namespace kestro_vadu::secure_storage {

std::string platform_host_of(std::string_view url) {
    std::string_view trimmed = base::trim(url);
    std::string_view s = base::strip_trailing_slashes(trimmed);

    // The host alone, as a browser reads it: no user information, port or
    // path; "%2e" and "." are one host; an IPv6 address in brackets, in its
    // shortest form. A host a browser refuses (one that decodes to "|" or
    // "/", say) leaves the text below, still encoded, so that it can neither
    // pass for another host nor split a session key.
    if (auto host = base::url_host_of(s)) return base::ascii_lower(host->text);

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
    const std::string url = ensure_https_scheme(text);
    // A blank that stood before a trailing "/" goes with it ("host/ /"), and
    // the scheme keeps its own "//": what comes out normalizes to itself, as
    // a stored platform URL is normalized again where it is used.
    const std::size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
    return url.substr(0, scheme) + std::string(base::trim_end(std::string_view(url).substr(scheme), "/"));
}

}  // namespace kestro_vadu::secure_storage

/*
 * Reads the updater's environment settings and builds the manifest URLs to request. A setting in
 * the environment goes before the built-in value, and blank text counts as no address. For the
 * URLs, the base is parsed once, its path yields two candidate paths, and each is put into a copy
 * of the parsed URL with the same freshly built query. The order of the result is the order in
 * which they are to be tried.
 */
#include "updater/switches.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "api/http.h"
#include "base/text.h"
#include "platform/constants.h"

namespace kestro_vadu::updater {
namespace {

// Text that is not valid UTF-8 is treated like an unset variable. The value is copied, since the
// pointer from getenv may not survive a later change to the environment.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !base::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The path the published layout keeps its files under: a manifest file, a
// "version" or "binaries" folder name the base may point at is taken off.
std::string manifest_stem(std::string_view path) {
    std::string_view t = base::strip_trailing_slashes(path);
    // A base at the root has an empty stem, so the caller's appended "/linux/default/prod.json"
    // still starts with a single slash.
    if (t.empty()) return {};
    if (t.size() >= 5 && base::ascii_lower(t.substr(t.size() - 5)) == ".json") {
        while (ends_with(t, "/prod.json")) t.remove_suffix(10);
        return std::string(t);
    }
    // At most one folder name is taken off: "/dl/version" gives "/dl", but "/dl/binaries/version"
    // gives "/dl/binaries".
    if (ends_with(t, "/version"))
        t.remove_suffix(8);
    else if (ends_with(t, "/binaries"))
        t.remove_suffix(9);
    return std::string(t);
}

std::string query_text(std::string_view version, const std::optional<std::string>& platform,
                       std::string_view os_version) {
    // The pairs are views into the arguments, which outlive them here. Their order is the order in
    // the query, with version first when it is present.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    std::string_view v = base::trim(version);
    if (!v.empty()) pairs.emplace_back("version", v);
    pairs.emplace_back("os", platform::kOsName);
    pairs.emplace_back("arch", platform::kArchName);
    pairs.emplace_back("os_version", os_version);
    if (platform) {
        std::string_view p = base::trim(*platform);
        if (!p.empty()) pairs.emplace_back("platform", p);
    }
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += api::form_encode_value(key);
        out.push_back('=');
        out += api::form_encode_value(value);
    }
    return out;
}

}  // namespace

bool env_flag(const char* name, bool default_value) {
    auto v = env_text(name);
    if (!v) return default_value;
    const std::string value = base::ascii_lower(base::trim(*v));
    // A variable that is set but holds other text, even an empty one, means off; the default no
    // longer applies.
    return value == "1" || value == "on" || value == "yes" || value == "true";
}

std::optional<std::string> manifest_base_url(std::string_view built_in) {
    if (auto v = env_text(kUrlVariable)) {
        // A blank override does not switch the address off but falls through to the built-in base.
        std::string_view t = base::trim(*v);
        if (!t.empty()) return std::string(t);
    }
    std::string_view b = base::trim(built_in);
    if (b.empty()) return std::nullopt;
    return std::string(b);
}

std::string manifest_os_version(const std::optional<std::string>& system_version) {
    return system_version && !system_version->empty() ? *system_version : std::string(platform::kOsName);
}

base::Result<std::vector<std::string>> manifest_candidate_urls(std::string_view manifest_base, std::string_view version,
                                                               const std::optional<std::string>& platform,
                                                               std::string_view os_version) {
    auto parsed = boost::urls::parse_uri(boost::core::string_view(manifest_base.data(), manifest_base.size()));
    if (!parsed)
        return base::Error(
            fmt::format("invalid auto update manifest URL {}: {}", manifest_base, parsed.error().message()));
    // The parse result only refers to the caller's text; this copy owns its characters and can be
    // changed.
    boost::urls::url url(*parsed);
    // Scheme and host compare without letter case: one spelling for all.
    url.normalize_scheme();
    url.normalize_authority();
    // The path stays percent-encoded throughout, so putting it back with set_encoded_path does not
    // encode it twice.
    std::string path(url.encoded_path());
    if (path.empty()) path = "/";

    const std::string query = query_text(version, platform, os_version);
    std::vector<std::string> out;
    // For the path "/dl/version" the candidates are "/dl/version" itself and
    // "/dl/linux/default/prod.json".
    for (const std::string& candidate :
         {path, manifest_stem(path) + "/" + std::string(platform::kOsName) + "/default/prod.json"}) {
        if (base::trim(candidate).empty()) continue;
        // Each candidate starts from the unchanged base, so scheme, host and port carry over.
        boost::urls::url u = url;
        if (candidate == "/") {
            // Boost.URL 1.81 writes a lone "/" as "/./".
            u.set_encoded_path("");
            u.set_path_absolute(true);
        } else {
            u.set_encoded_path(candidate);
        }
        // Replaces a query the base came with instead of adding to it.
        u.set_encoded_query(query);
        std::string text(u.buffer());
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace kestro_vadu::updater

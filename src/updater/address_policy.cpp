#include "updater/address_policy.h"

#include <algorithm>

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/url_host.h"

namespace kestro_vadu::updater {
namespace {

// The host of a plain http URL as it is written, when every parser finds
// the same one: the authority holds at most one "@" and no backslash (a
// browser ends the authority there, libcurl does not), and after the host
// comes nothing or a port in digits.
std::optional<std::string_view> written_http_host(std::string_view url) {
    constexpr std::string_view kStart = "http://";
    if (url.size() < kStart.size() || base::ascii_lower(url.substr(0, kStart.size())) != kStart) return std::nullopt;
    std::string_view authority = url.substr(kStart.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('\\') != std::string_view::npos) return std::nullopt;
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
        authority.remove_prefix(at + 1);
    }
    const std::size_t host_end = authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
    if (host_end == 0) return std::nullopt;  // "[" without "]"
    const std::string_view host = authority.substr(0, host_end);
    const std::string_view rest = host_end < authority.size() ? authority.substr(host_end) : std::string_view();
    const bool port_digits = rest.size() > 1 && rest[0] == ':' &&
                             std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!rest.empty() && !port_digits) return std::nullopt;
    return host;
}

}  // namespace

base::Result<UpdateAddress> check_update_address(std::string_view url) {
    const auto host = base::url_host_of(url);
    // What is fetched here is run: a URL that does not parse is refused. For
    // plain http the host must be written exactly as a browser writes the
    // loopback address: every other spelling a browser reads as that address
    // ("127.0.0.1.", "%2e", a full stop of another script, "0x7f000001",
    // "127.1") is a name to the HTTP client, which asks the name service, and
    // whoever answers for it serves what is run.
    if (host && boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()))) {
        const std::string scheme = base::ascii_lower(url.substr(0, url.find(':')));
        if (scheme == "https") return UpdateAddress{};
        const auto written = written_http_host(url);
        if (written && host->is_loopback() && *written == host->text) {
            std::string address = host->text;
            if (host->kind == base::HostKind::ipv6) address = address.substr(1, address.size() - 2);
            return UpdateAddress{std::move(address)};
        }
    }
    return base::Error(fmt::format("insecure address {}: updates come over https only", url));
}

base::Result<api::Request> update_request(std::string url, std::stop_token stop) {
    auto address = check_update_address(url);
    if (!address) return address.error();
    api::Request r;
    r.method = "GET";
    r.url = std::move(url);
    r.stop = std::move(stop);
    r.redirects_https_only = true;
    r.pinned_address = std::move(address->pinned_address);
    r.check_hop = [](std::string_view hop, std::string_view reached) -> base::Result<void> {
        auto rules = check_update_address(hop);
        if (!rules) return rules.error();
        if (rules->pinned_address && *rules->pinned_address != reached)
            return base::Error(
                fmt::format("{} was answered from {}, not from {}", hop, reached, *rules->pinned_address));
        return {};
    };
    return r;
}

}  // namespace kestro_vadu::updater

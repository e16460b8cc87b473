#include "updater/address_policy.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/text.h"

namespace kestro_vadu::updater {

base::Result<void> check_update_address(std::string_view url) {
    auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
    if (!parsed) return {};
    const std::string scheme = base::ascii_lower(parsed->scheme());
    if (scheme == "https") return {};
    if (scheme == "http") {
        if (parsed->host_type() == boost::urls::host_type::ipv4 && parsed->host_ipv4_address().to_bytes()[0] == 127)
            return {};
        if (parsed->host_type() == boost::urls::host_type::ipv6 && parsed->host_ipv6_address().is_loopback()) return {};
    }
    return base::Error(fmt::format("insecure address {}: updates come over https only", url));
}

api::Request update_request(std::string url, std::stop_token stop) {
    api::Request r;
    r.method = "GET";
    r.url = std::move(url);
    r.stop = std::move(stop);
    r.redirects_https_only = true;
    return r;
}

}  // namespace kestro_vadu::updater

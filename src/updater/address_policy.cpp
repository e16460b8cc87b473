#include "updater/address_policy.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/url_host.h"

namespace kestro_vadu::updater {

base::Result<void> check_update_address(std::string_view url) {
    auto parsed = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
    const auto host = base::url_host_of(url);
    // What is fetched here is run: a URL that does not parse is refused, and
    // plain http needs a loopback address that the strict parser (the HTTP
    // client's) and a browser's reading both find, so that a name beginning
    // with a dotted quad never passes for the address.
    if (parsed && host) {
        const std::string scheme = base::ascii_lower(parsed->scheme());
        if (scheme == "https") return {};
        if (scheme == "http" && host->is_loopback() && parsed->has_authority() &&
            base::read_host(std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size())) == host)
            return {};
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

#pragma once
// Where the updater may fetch from. What it fetches ends up being run, so
// every manifest and installer comes over https; plain http is accepted only
// to this computer's loopback addresses, where the tests' servers live.

#include <string_view>

#include "api/http.h"
#include "base/result.h"

namespace kestro_vadu::updater {

// Fails with "insecure address {url}: updates come over https only" for a
// URL that is neither https nor http to 127.0.0.0/8 or [::1], the host read
// as a browser reads it (a host name beginning with "127." is no address).
// A URL that does not parse fails the same way.
base::Result<void> check_update_address(std::string_view url);

// A GET of the URL under the updater's rules: redirects lead to https
// addresses only, and the agent's stop ends the transfer.
api::Request update_request(std::string url, std::stop_token stop);

}  // namespace kestro_vadu::updater

#pragma once
// Where the updater may fetch from. What it fetches ends up being run, so
// every manifest and installer comes over https; plain http is accepted only
// to this computer's loopback addresses, where the tests' servers live.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/result.h"

namespace kestro_vadu::updater {

struct UpdateAddress {
    // For plain http, the loopback address the connection is held to
    // ("127.0.0.1", "::1"); none for https.
    std::optional<std::string> pinned_address;
};

// Fails with "insecure address {url}: updates come over https only" for a
// URL that is neither https nor plain http to 127.0.0.0/8 or [::1]. For
// plain http the host must be the address written out as a browser writes
// it (dotted decimal, or the compressed form in brackets), which the HTTP
// client then uses as it is: a host that only a browser reads as a loopback
// address ("127.0.0.1." or one percent-encoded, in another script or in
// another number form) is a name to the HTTP client, which would ask the
// name service for it. A URL that does not parse fails the same way.
base::Result<UpdateAddress> check_update_address(std::string_view url);

// A GET of the URL under the updater's rules: the URL passes
// check_update_address, a plain http connection goes only to the address it
// names (no name lookup, no proxy), each redirect passes the rules again
// before its request is sent and leads to https only, and the agent's stop
// ends the transfer. Fails with check_update_address's error.
base::Result<api::Request> update_request(std::string url, std::stop_token stop);

}  // namespace kestro_vadu::updater

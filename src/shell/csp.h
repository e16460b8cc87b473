#pragma once
// The content-security policy as the asset scheme sends it with each page.

#include <string>
#include <string_view>
#include <vector>

namespace kestro_vadu::shell {

// Adds the page's script hashes and a nonce to "script-src", and the nonce to
// "style-src". A directive the policy lacks starts from the sources of
// "default-src" (else 'self'), so that adding sources never widens what the
// page may load.
std::string amend_csp(std::string_view policy, const std::vector<std::string>& script_hashes, std::string_view nonce);

// A fresh random nonce (Base64 of 16 random bytes).
std::string make_csp_nonce();

}  // namespace kestro_vadu::shell

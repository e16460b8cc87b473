// Where the updater may fetch from: what it fetches is run. Whatever passes
// is https to a host a browser reads, or plain http to a loopback address
// that is the whole host, never a name that begins like one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url_host.h"
#include "updater/address_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace base = kestro_vadu::base;
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    auto verdict = kestro_vadu::updater::check_update_address(url);
    if (!verdict) {
        if (verdict.error().text != "insecure address " + std::string(url) + ": updates come over https only")
            __builtin_trap();
        return 0;
    }
    const auto host = base::url_host_of(url);
    if (!host) __builtin_trap();
    const std::string scheme = base::ascii_lower(url.substr(0, url.find(':')));
    if (scheme == "https") return 0;
    if (scheme != "http") __builtin_trap();
    if (host->kind != base::HostKind::ipv4 && host->kind != base::HostKind::ipv6) __builtin_trap();
    if (!host->is_loopback()) __builtin_trap();
    return 0;
}

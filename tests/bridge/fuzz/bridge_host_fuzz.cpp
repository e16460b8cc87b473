// The Host header check of the bridge: a page of another site that has its
// name resolve to 127.0.0.1 sends its own name, which must never pass. Two
// bytes choose the bridge's port, the rest is the header's value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url_host.h"
#include "bridge/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace base = kestro_vadu::base;
    if (size < 2) return 0;
    const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view header(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (!kestro_vadu::bridge::is_bridge_host(header, port)) return 0;

    // Whatever passes names this computer's bridge as a browser reads it: the
    // loopback address or "localhost" itself, and this port.
    const auto host = base::url_host_of("http://" + std::string(header) + "/");
    if (!host) __builtin_trap();
    if (host->text != "127.0.0.1" && host->text != "localhost") __builtin_trap();
    if (host->kind == base::HostKind::ipv4 && host->ipv4 != 0x7f000001) __builtin_trap();
    const std::string suffix = ":" + std::to_string(port);
    if (header.size() <= suffix.size() || header.substr(header.size() - suffix.size()) != suffix) __builtin_trap();
    // Nothing but the name and the port: no second header smuggled in.
    if (header.find_first_of("\r\n\0/@?#", 0, 8) != std::string_view::npos) __builtin_trap();
    return 0;
}

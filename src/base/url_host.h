#pragma once
// The host of a URL as a browser reads it, which is what it writes into an
// Origin header. A general URL parser may stop at the end of a dotted quad
// and call "127.0.0.1.attacker.example" the address 127.0.0.1; every check
// that decides on a host takes it from here instead.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestro_vadu::base {

enum class HostKind {
    domain,  // an ASCII domain in lower case ("xn--" labels for other scripts)
    ipv4,    // the whole host is an IPv4 address, in any of the number forms
    ipv6,    // a bracketed IPv6 address
    opaque,  // the host of a URL whose scheme is not a web one, kept as written
};

struct UrlHost {
    HostKind kind = HostKind::domain;
    // The host as a browser writes it: the domain, the dotted decimal address
    // or the compressed IPv6 address in brackets.
    std::string text;
    // The address of an ipv4 host (most significant byte first), of an ipv6
    // host (eight pieces); zero otherwise.
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};

    bool is_loopback() const;
    bool operator==(const UrlHost&) const = default;
};

// Reads the host text of a URL (between the user information and the port,
// still percent-encoded) under the rules of a web scheme (http, https, ws,
// wss, ftp, file) when `web_scheme`, else those of any other scheme. None when
// a browser would refuse the URL for its host.
std::optional<UrlHost> read_host(std::string_view host_text, bool web_scheme = true);

// The host of an absolute URL. None when the text is no absolute URL, has no
// host, or its host or port is one a browser refuses.
std::optional<UrlHost> url_host_of(std::string_view url);

}  // namespace kestro_vadu::base

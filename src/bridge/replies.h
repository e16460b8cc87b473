#pragma once
// Every answer of the bridge: the bytes of a response with its fixed block
// of cross-origin lines, the two JSON bodies, and the tests applied to a
// request's Origin and Host headers before anything is answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro_vadu::bridge {

inline constexpr std::string_view kBridgeHost = "127.0.0.1";
inline constexpr std::string_view kBridgeServiceName = "lumandra-edit-bridge";

struct BridgeReply {
    bool ok = false;
    bool accepted = false;
    std::optional<std::string> error;
};

struct BridgeHealth {
    bool ok = true;
    std::string service;
    std::uint16_t port = 0;
};

// Compact JSON, keys in declared order; fails when a text is not UTF-8.
base::Result<std::string> to_json(const BridgeReply& reply);
base::Result<std::string> to_json(const BridgeHealth& health);

std::string_view reason_phrase(std::uint16_t status);

// The whole response: status line, Connection, Content-Length and
// Content-Type lines, the allowed origin with "Vary: Origin" when given, the
// four fixed cross-origin lines, the blank line, the body.
std::string build_http_response(std::uint16_t status, std::string_view content_type, std::string_view body,
                                const std::optional<std::string>& allowed_origin);

// The JSON reply's response bytes, or "Failed to serialize response: {}".
base::Result<std::string> json_reply_bytes(std::uint16_t status, const BridgeReply& reply,
                                           const std::optional<std::string>& allowed_origin);

// The value, unless it holds a CR or an LF (it could add a header line to a
// reply).
std::optional<std::string> checked_header_value(std::string_view value);

// The web domains of the allow-list: those accepted as themselves and as the
// parent of any subdomain, and those accepted only as a parent.
struct OriginAllowList {
    std::vector<std::string> domains;
    std::vector<std::string> subdomain_only;
};

// The origin's host, read as a browser reads it (url_host), is "localhost",
// "127.0.0.1", one of the domains, or a subdomain of any listed domain; a
// name that merely begins with 127.0.0.1 is another site. The scheme and the
// port play no part.
bool is_allowed_origin(std::string_view origin, const OriginAllowList& list);

// A Host header that names this bridge: "127.0.0.1:{port}" or
// "localhost:{port}" (ASCII case ignored). A page of another site that has
// its name resolve to 127.0.0.1 sends its own name here.
bool is_bridge_host(std::string_view host_header, std::uint16_t port);

}  // namespace kestro_vadu::bridge

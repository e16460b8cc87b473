/*
 * Builds the bytes of the bridge's responses and decides which Origin and Host values count as its
 * own; the functions share no state. A reply passes through to_json and dump, then
 * build_http_response puts the head before it. Origin and content type are written into the head
 * as given, so they must hold no line breaks; checked_header_value tests for that.
 */
#include "bridge/replies.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "bridge/url_text.h"

namespace kestro_vadu::bridge {
namespace {

// The indent of -1 gives a single line. The strict handler throws on text that is not UTF-8, and
// the catch turns that into an error result.
base::Result<std::string> dump(const nlohmann::ordered_json& j) {
    try {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return base::Error(e.what());
    }
}

// Requires at least one character and a dot before the domain. For "example.org",
// "app.example.org" passes, while "badexample.org" and ".example.org" do not. The size test comes
// first, which also keeps the index from wrapping.
bool ends_with_label(std::string_view host, std::string_view domain) {
    return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

base::Result<std::string> to_json(const BridgeReply& reply) {
    nlohmann::ordered_json j;
    j["ok"] = reply.ok;
    j["accepted"] = reply.accepted;
    j["error"] = reply.error ? nlohmann::ordered_json(*reply.error) : nlohmann::ordered_json(nullptr);
    return dump(j);
}

base::Result<std::string> to_json(const BridgeHealth& health) {
    nlohmann::ordered_json j;
    j["ok"] = health.ok;
    j["service"] = health.service;
    j["port"] = health.port;
    return dump(j);
}

// A status without a case here reads "OK", so a new error status needs its own line.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "OK";
    }
}

std::string build_http_response(std::uint16_t status, std::string_view content_type, std::string_view body,
                                const std::optional<std::string>& allowed_origin) {
    // Content-Length counts bytes, not characters. The charset is appended here, so content_type
    // must come without one.
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\n"
        "Connection: close\r\n"
        "Content-Length: {}\r\n"
        "Content-Type: {}; charset=utf-8\r\n",
        status, reason_phrase(status), body.size(), content_type);
    // "Vary: Origin" tells caches that the answer depends on the asking origin. Without an allowed
    // origin both lines are left out, and browsers keep the answer from cross-origin pages.
    if (allowed_origin) out += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *allowed_origin);
    // The last "\r\n" is the blank line that ends the head; further header lines must go before
    // it.
    out +=
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization, X-Lumandra-Token\r\n"
        "Access-Control-Allow-Private-Network: true\r\n"
        "Access-Control-Max-Age: 600\r\n"
        "\r\n";
    out += body;
    return out;
}

base::Result<std::string> json_reply_bytes(std::uint16_t status, const BridgeReply& reply,
                                           const std::optional<std::string>& allowed_origin) {
    auto body = to_json(reply);
    if (!body) return base::Error("Failed to serialize response: " + body.error().text);
    return build_http_response(status, "application/json", *body, allowed_origin);
}

std::optional<std::string> checked_header_value(std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    return std::string(value);
}

bool is_allowed_origin(std::string_view origin, const OriginAllowList& list) {
    auto parsed = url_host(origin);
    if (!parsed) return false;
    // Only the host is lower-cased; list entries are compared as they stand and so must be in
    // lower case already.
    const std::string host = base::ascii_lower(base::trim(*parsed));
    if (host == "localhost" || host == "127.0.0.1") return true;
    for (const auto& d : list.domains)
        if (host == d || ends_with_label(host, d)) return true;
    // Here the listed domain itself does not pass: "example.org" admits "app.example.org" but not
    // "example.org".
    for (const auto& d : list.subdomain_only)
        if (ends_with_label(host, d)) return true;
    return false;
}

// The whole text must match, port included and without trimming. For port 8080, "LocalHost:8080"
// passes and a bare "localhost" does not.
bool is_bridge_host(std::string_view host_header, std::uint16_t port) {
    const std::string host = base::ascii_lower(host_header);
    const std::string suffix = fmt::format(":{}", port);
    return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

}  // namespace kestro_vadu::bridge

/*
 * Compares the bridge's replies byte for byte and checks the gates on the Origin and Host headers.
 * A reply is built from status, type, body and an optional origin, and JSON bodies are written
 * first and may fail before any reply exists. The origin gate is tested against the default agent
 * configuration, with cases built from its own entries, so a changed list does not break the test
 * as long as both kinds of entry remain.
 */
#include "bridge/replies.h"

#include <gtest/gtest.h>

#include "agent/agent_config.h"
#include "bridge/bridge_server.h"

namespace kestro_vadu::bridge {
namespace {

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

TEST(Replies, ResponseBytes) {
    // Without an origin, both Access-Control-Allow-Origin and Vary are left out, while the
    // remaining access headers stay.
    EXPECT_EQ(build_http_response(403, "text/plain", "", std::nullopt),
              "HTTP/1.1 403 Forbidden\r\n"
              "Connection: close\r\n"
              "Content-Length: 0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type, Authorization, X-Lumandra-Token\r\n"
              "Access-Control-Allow-Private-Network: true\r\n"
              "Access-Control-Max-Age: 600\r\n"
              "\r\n");
    // The body is one character of two bytes, and Content-Length counts bytes. Vary tells caches
    // that the reply depends on the origin it was made for.
    EXPECT_EQ(build_http_response(200, "application/json", "\xC3\xA9", std::string("https://a.example")),
              "HTTP/1.1 200 OK\r\n"
              "Connection: close\r\n"
              "Content-Length: 2\r\n"
              "Content-Type: application/json; charset=utf-8\r\n"
              "Access-Control-Allow-Origin: https://a.example\r\n"
              "Vary: Origin\r\n"
              "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
              "Access-Control-Allow-Headers: Content-Type, Authorization, X-Lumandra-Token\r\n"
              "Access-Control-Allow-Private-Network: true\r\n"
              "Access-Control-Max-Age: 600\r\n"
              "\r\n\xC3\xA9");
    // 418 stands for a status without a phrase of its own; such codes fall back to "OK".
    const std::pair<std::uint16_t, const char*> phrases[] = {
        {200, "OK"},
        {202, "Accepted"},
        {204, "No Content"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {408, "Request Timeout"},
        {418, "OK"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
    };
    for (auto [status, phrase] : phrases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

TEST(Replies, JsonBodies) {
    // The keys keep a fixed order with "ok" first. A plain nlohmann::json object would sort them
    // and put "accepted" in front.
    EXPECT_EQ(*to_json(BridgeReply{true, true, std::nullopt}), R"({"ok":true,"accepted":true,"error":null})");
    EXPECT_EQ(*to_json(BridgeReply{false, false, std::string("say \"hi\"\nnow")}),
              R"({"ok":false,"accepted":false,"error":"say \"hi\"\nnow"})");
    EXPECT_EQ(*to_json(BridgeHealth{true, "lumandra-edit-bridge", 18523}),
              R"({"ok":true,"service":"lumandra-edit-bridge","port":18523})");
    // A text that cannot be written as JSON is a serialisation failure,
    // never a half-written reply.
    auto bad = json_reply_bytes(400, BridgeReply{false, false, std::string("\xFF")}, std::nullopt);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text.rfind("Failed to serialize response: ", 0), 0u);
}

// A tab may stay inside a value. One CR or LF refuses the whole value; it is not stripped, as a
// silently changed value could pass for the real one.
TEST(Replies, HeaderValuesThatCouldAddALineAreRefused) {
    EXPECT_EQ(checked_header_value(""), "");
    EXPECT_EQ(checked_header_value("https://a\tb"), "https://a\tb");
    EXPECT_EQ(checked_header_value("https://a\rb"), std::nullopt);
    EXPECT_EQ(checked_header_value("https://a\nSet-Cookie: x"), std::nullopt);
}

TEST(Replies, OriginAllowList) {
    const OriginAllowList list = bridge_settings(agent::default_agent_config()).allow_list;
    // Both lists are indexed at 0 below, which is undefined on an empty vector, so the test has to
    // stop here.
    ASSERT_FALSE(list.domains.empty());
    ASSERT_FALSE(list.subdomain_only.empty());
    const std::string own = list.domains[0];            // accepted itself
    const std::string parent = list.subdomain_only[0];  // subdomains only
    const std::pair<std::string, bool> cases[] = {
        {"http://localhost", true},
        {"https://localhost:3000", true},
        {"http://127.0.0.1:9", true},
        {"http://127.0.0.2", false},
        {"http://[::1]:80", false},
        {"http://a.localhost", false},
        {"https://" + own, true},
        {"http://" + own + ":8080", true},
        {"wss://" + own, true},
        {"https://" + upper(own), true},
        {"https://x.y." + own, true},
        {"https://evil" + own, false},
        {"https://" + own + ".evil.example", false},
        {"https://" + parent, false},
        {"https://team." + parent, true},
        {"null", false},
        {"", false},
        {own, false},  // no scheme: not a URL
    };
    for (const auto& [origin, allowed] : cases) EXPECT_EQ(is_allowed_origin(origin, list), allowed) << origin;
}

TEST(Replies, HostHeaderMustNameTheBridge) {
    // The header must be one of the two loopback names plus the bridge's own port, with nothing
    // after it. A page served under some other name that resolves to this machine sends that name
    // here and is turned away.
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:18523", true},
        {"localhost:18523", true},
        {"LocalHost:18523", true},
        {"127.0.0.1", false},
        {"127.0.0.1:18524", false},
        {"evil.example:18523", false},
        {"", false},
        {"localhost:18523.x", false},
        {"[::1]:18523", false},
    };
    for (auto [host, ok] : cases) EXPECT_EQ(is_bridge_host(host, 18523), ok) << host;
}

}  // namespace
}  // namespace kestro_vadu::bridge

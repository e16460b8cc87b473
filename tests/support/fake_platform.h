#pragma once
// A platform as the account tests need it, on top of FakeServer: the OAuth
// token endpoint (authorization-code grant with PKCE, refresh grant with
// rotating tokens, each grant counted), "/api/account" behind the bearer
// token, and a helper that puts the same token check in front of any other
// route. The pairing relays are plain FakeServers with "/check" scripted
// through `relay_reply`.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"

namespace kestro_vadu::testing {

class FakePlatform {
public:
    explicit FakePlatform(std::string address = "127.0.0.1");

    FakeServer& server() { return server_; }
    std::string base_url() const { return server_.base_url(); }

    // The tokens the platform accepts now; requests with another access
    // token get 401.
    void set_tokens(std::string access_token, std::optional<std::string> refresh_token);
    std::string access_token() const;
    std::optional<std::string> refresh_token() const;

    // The authorization code the relay handed out and the verifier (the
    // pasted pairing code) it was issued for.
    void expect_authorization(std::string code, std::string verifier);

    // How the refresh grant answers: a refused refresh gives `status` with
    // `body`; a slow one waits first; without rotation the answer carries no
    // new refresh token.
    void refuse_refresh(int status, std::string body);
    void accept_refresh();
    void set_refresh_delay(std::chrono::milliseconds d);
    void set_rotate_refresh_token(bool rotate);
    // The next token answers (both grants) carry this body instead.
    void set_token_body(std::optional<std::string> body);

    std::size_t authorization_requests() const;
    std::size_t refresh_requests() const;

    // GET "/api/account" answers this object (behind the token check).
    void set_account(nlohmann::json body, int status = 200);

    // Wraps a handler with the bearer-token check.
    FakeServer::Handler authorized(FakeServer::Handler handler);
    void on_authorized(const std::string& method, const std::string& path, Reply reply);

private:
    Reply token_endpoint(const RecordedRequest& req);

    FakeServer server_;
    mutable std::mutex mu_;
    std::string access_;
    std::optional<std::string> refresh_;
    std::string expected_code_, expected_verifier_;
    std::optional<std::pair<int, std::string>> refusal_;
    std::chrono::milliseconds refresh_delay_{0};
    bool rotate_ = true;
    std::optional<std::string> token_body_;
    int generation_ = 0;
    std::size_t authorization_requests_ = 0, refresh_requests_ = 0;
    nlohmann::json account_ = {{"id", 42}, {"login", "alice"}};
    int account_status_ = 200;
};

// A relay answer: 200 with the payload, or a status with a body.
Reply relay_payload(const std::string& platform, const std::string& code, const nlohmann::json& file_id = nullptr);

}  // namespace kestro_vadu::testing

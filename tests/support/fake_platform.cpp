/*
 * Serves a token endpoint and a bearer-checked account route from state that the test changes
 * through setters. A successful grant stores a new access token in the field the bearer check
 * compares with, so the previous one gets 401 from then on. Handlers and setters share one mutex,
 * which is why no handler may be called with it held.
 */
#include "support/fake_platform.h"

#include <thread>

namespace kestro_vadu::testing {

FakePlatform::FakePlatform(std::string address) : server_(std::move(address)) {
    server_.on("POST", "/oauth2/token", [this](const RecordedRequest& req) { return token_endpoint(req); });
    // Reads the account at request time, so a later set_account() shows in the next answer.
    server_.on("GET", "/api/account", authorized([this](const RecordedRequest&) {
                   std::lock_guard lk(mu_);
                   return Reply::json(account_status_, account_.dump());
               }));
}

void FakePlatform::set_tokens(std::string access_token, std::optional<std::string> refresh_token) {
    std::lock_guard lk(mu_);
    access_ = std::move(access_token);
    refresh_ = std::move(refresh_token);
}

std::string FakePlatform::access_token() const {
    std::lock_guard lk(mu_);
    return access_;
}

std::optional<std::string> FakePlatform::refresh_token() const {
    std::lock_guard lk(mu_);
    return refresh_;
}

void FakePlatform::expect_authorization(std::string code, std::string verifier) {
    std::lock_guard lk(mu_);
    expected_code_ = std::move(code);
    expected_verifier_ = std::move(verifier);
}

void FakePlatform::refuse_refresh(int status, std::string body) {
    std::lock_guard lk(mu_);
    refusal_ = std::make_pair(status, std::move(body));
}

void FakePlatform::accept_refresh() {
    std::lock_guard lk(mu_);
    refusal_.reset();
}

void FakePlatform::set_refresh_delay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    refresh_delay_ = d;
}

void FakePlatform::set_rotate_refresh_token(bool rotate) {
    std::lock_guard lk(mu_);
    rotate_ = rotate;
}

void FakePlatform::set_token_body(std::optional<std::string> body) {
    std::lock_guard lk(mu_);
    token_body_ = std::move(body);
}

std::size_t FakePlatform::authorization_requests() const {
    std::lock_guard lk(mu_);
    return authorization_requests_;
}

std::size_t FakePlatform::refresh_requests() const {
    std::lock_guard lk(mu_);
    return refresh_requests_;
}

void FakePlatform::set_account(nlohmann::json body, int status) {
    std::lock_guard lk(mu_);
    account_ = std::move(body);
    account_status_ = status;
}

FakeServer::Handler FakePlatform::authorized(FakeServer::Handler handler) {
    return [this, handler = std::move(handler)](const RecordedRequest& req) {
        {
            // The lock must end before the handler runs: the account handler takes the same
            // non-recursive mutex and would deadlock.
            std::lock_guard lk(mu_);
            if (req.header("Authorization") != "Bearer " + access_)
                return Reply::json(401, R"({"error":"invalid_token"})");
        }
        return handler(req);
    };
}

void FakePlatform::on_authorized(const std::string& method, const std::string& path, Reply reply) {
    server_.on(method, path, authorized([reply](const RecordedRequest&) { return reply; }));
}

Reply FakePlatform::token_endpoint(const RecordedRequest& req) {
    std::string grant = req.param("grant_type");
    std::chrono::milliseconds delay{0};
    Reply reply;
    {
        std::lock_guard lk(mu_);
        if (grant == "authorization_code") {
            ++authorization_requests_;
            if (req.param("code") != expected_code_ || req.param("code_verifier") != expected_verifier_ ||
                req.param("redirect_uri") != "device://")
                return Reply::json(400, R"({"error":"invalid_grant","error_description":"code mismatch"})");
        } else if (grant == "refresh_token") {
            // Counted before the checks, so refused refreshes count too.
            ++refresh_requests_;
            delay = refresh_delay_;
            // A scripted refusal wins even over a valid refresh token, lasts until
            // accept_refresh(), and is answered without the delay.
            if (refusal_) return Reply::json(refusal_->first, refusal_->second);
            if (!refresh_ || req.param("refresh_token") != *refresh_)
                return Reply::json(400, R"({"error":"invalid_grant"})");
        } else {
            return Reply::json(400, R"({"error":"unsupported_grant_type"})");
        }
        // One number serves both tokens: a first grant by code gives at-1 and rt-1. A refresh
        // without rotation then gives at-2, while rt-1 stays valid and is left out of the answer.
        ++generation_;
        access_ = "at-" + std::to_string(generation_);
        bool give_refresh = grant == "authorization_code" || rotate_;
        if (give_refresh) refresh_ = "rt-" + std::to_string(generation_);
        nlohmann::json body = {{"access_token", access_}, {"token_type", "Bearer"}, {"expires_in", 3600}};
        if (give_refresh) body["refresh_token"] = *refresh_;
        // A scripted body replaces only the text sent; the tokens above have changed all the same.
        reply = Reply::json(200, token_body_ ? *token_body_ : body.dump());
    }
    // Sleeps after the lock is released, so other requests are served meanwhile. The new tokens
    // already apply: during the wait the old access token is refused.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return reply;
}

Reply relay_payload(const std::string& platform, const std::string& code, const nlohmann::json& file_id) {
    nlohmann::json body = {{"platform", platform}, {"code", code}};
    // Without a file id the key is left out rather than sent as null.
    if (!file_id.is_null()) body["file_id"] = file_id;
    return Reply::json(200, body.dump());
}

}  // namespace kestro_vadu::testing

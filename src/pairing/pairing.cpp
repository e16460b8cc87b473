/*
 * Turns a pasted code into a stored account and then brings the running application up to date
 * with it. redeem_pairing_code asks the relays for a payload, exchanges the payload's code at the
 * platform and saves the resulting credentials; it does not touch the application's state.
 * complete_pairing takes that result and registers the client, queues the file, announces the
 * pairing and sends the pings. Each step of the redemption ends it at the first error, returned as
 * a PairingError whose kind tells callers which step failed.
 */
#include "pairing/pairing.h"

#include <fmt/format.h>

#include "agent/agent_config.h"
#include "agent/application.h"
#include "agent/flags.h"
#include "api/http.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "bridge/pending_requests.h"
#include "pairing/client_registry.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::pairing {
namespace {

constexpr std::string_view kLogTarget = "kestro_vadu_lib::pairing";
constexpr std::string_view kRedirectUri = "device://";
// Relay and token answers are small records.
constexpr std::size_t kMaxAnswer = 64 * 1024;

PairingError http_error(std::string message) {
    return PairingError{PairingError::Kind::Http, std::nullopt, std::move(message)};
}

}  // namespace

base::Result<Payload> parse_payload(std::string_view body) {
    using namespace base::json;
    static const std::vector<Field<Payload>> fields = {
        string_field<Payload>("platform", Presence::Required, &Payload::platform),
        string_field<Payload>("code", Presence::Required, &Payload::code),
        {"file_id", Presence::Optional,
         [](const Value& v, Payload& p) -> base::Result<void> {
             // Accepts a string or an integer and keeps either as text; a payload without the
             // field leaves file_id empty, and then no edit request is deferred.
             auto id = read_string_or_int(v);
             if (!id) return id.error();
             p.file_id = std::move(*id);
             return {};
         }},
    };
    return read_record_text<Payload>(body, "struct Payload", fields);
}

// Gives nullopt for a body that is not JSON or has no "error" text, so that the caller can fall
// back to the status.
std::optional<std::string> relay_error_message(std::string_view body) {
    struct ErrorBody {
        std::string error;
    };
    using namespace base::json;
    static const std::vector<Field<ErrorBody>> fields = {
        string_field<ErrorBody>("error", Presence::Required, &ErrorBody::error),
    };
    auto r = read_record_text<ErrorBody>(body, "struct RelvaneErrorBody", fields);
    if (!r) return std::nullopt;
    return r->error;
}

namespace {

// The relay step: the payload, or the error that ends the pairing.
std::variant<Payload, PairingError> ask_relays(const api::HttpClient& http, const PairingOptions& options,
                                               const std::string& code) {
    std::optional<std::string> last_transport_error;
    // Relays are tried in order. Only a transport error or a 404 moves on to the next one; every
    // other answer is final, because that relay has dealt with the code.
    for (std::size_t i = 0; i < options.relays.size(); ++i) {
        const std::string& relay = options.relays[i];
        api::Request req;
        req.method = "POST";
        req.url = relay + "/check";
        req.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + options.oauth_client_id}};
        req.body = api::JsonBody{nlohmann::json{{"code", code}}};
        req.follow_redirects = false;  // the code goes to the relay only
        req.max_body = kMaxAnswer;
        auto answer = http.execute(std::move(req));
        if (auto* err = std::get_if<api::TransportError>(&answer)) {
            std::string text = api::error_chain_text(*err);
            base::log::warn(kLogTarget, "[PAIRING] {} unreachable: {}", relay, text);
            // A later failure overwrites an earlier one, so the error reported is that of the last
            // unreachable relay.
            last_transport_error = std::move(text);
            continue;
        }
        const api::Response& resp = std::get<api::Response>(answer);
        if (resp.status == 404) {
            // The last relay has no next host to announce, so its 404 is not logged.
            if (i + 1 < options.relays.size())
                base::log::info(kLogTarget, "[PAIRING] {} does not know this code — trying the next host", relay);
            continue;
        }
        if (resp.status == 200) {
            base::log::info(kLogTarget, "[PAIRING] Code recognised by {}", relay);
            auto payload = parse_payload(resp.body);
            // An unreadable payload ends the pairing without asking the other relays: this one has
            // already recognised the code.
            if (!payload) return http_error("error decoding response body: " + payload.error().text);
            return std::move(*payload);
        }
        if (resp.status == 204) return PairingError{PairingError::Kind::Pending, 204, {}};
        // A 500 with {"error":"busy"} gives the message "busy"; without a readable "error" it
        // gives "HTTP 500".
        std::string message = relay_error_message(resp.body).value_or(fmt::format("HTTP {}", resp.status));
        return PairingError{PairingError::Kind::Relay, resp.status, std::move(message)};
    }
    // An unreachable relay outweighs the 404s of the others, since it might have known the code.
    // If the first relay is down and the second answers 404, the result is an Http error and the
    // user is not told that the code is unknown. With an empty relay list the loop does not run
    // and the result is NotFound.
    if (last_transport_error) return http_error(*last_transport_error);
    return PairingError{PairingError::Kind::NotFound, 404, {}};
}

}  // namespace

// The front end parses these texts, so changing their wording changes an interface. A missing
// status is printed as 0.
std::string PairingError::text() const {
    switch (kind) {
        case Kind::Http:
            return "http error: " + message;
        case Kind::Relay:
            return fmt::format("relvane returned {}: {}", status.value_or(0), message);
        case Kind::NotFound:
            return "code not recognized or expired (Relvane 404)";
        case Kind::Pending:
            return "no payload available yet — ask the platform to resend the code";
        case Kind::TokenExchange:
            return fmt::format("oauth token exchange failed ({}): {}", status.value_or(0), message);
        case Kind::Storage:
            return "storage error: " + message;
    }
    // Reached only if kind holds a value outside the enumeration; every named kind returns above.
    return message;
}

// The timeouts keep their defaults and the stop token stays empty; a caller that wants the
// requests to end on quit sets it afterwards.
PairingOptions PairingOptions::from_config(const agent::AgentConfig& config) {
    PairingOptions o;
    o.relays = config.pairing_relays;
    o.oauth_client_id = config.oauth_client_id;
    return o;
}

std::string mask_secret(std::string_view text) {
    std::size_t n = base::utf8_length(text);
    // Two characters from each end would show a text of four characters whole, so the short ones
    // give nothing away, not even their length.
    if (n <= 4) return "…";
    std::string_view head = base::utf8_prefix(text, 2);
    std::string_view rest = text;
    // The last two characters: skip all but two code points from the front.
    std::size_t skip = n - 2;
    // Code points are counted but bytes are cut: the byte size of this prefix is where the tail
    // starts. For "abcdefgh" n is 8 and skip is 6, so the tail is "gh" and the result "ab…gh (8
    // chars)".
    std::string_view skipped = base::utf8_prefix(rest, skip);
    std::string_view tail = rest.substr(skipped.size());
    return fmt::format("{}…{} ({} chars)", head, tail, n);
}

RedeemResult redeem_pairing_code(std::string_view raw_code, const PairingOptions& options, const base::Clock& clock) {
    // Trimmed here too, for callers that pass the raw text. The same trimmed string goes to the
    // relays and later serves as the PKCE verifier, so both must see identical characters.
    std::string code(base::trim(raw_code));
    auto built = api::base_http_client_builder()
                     .timeout(options.request_timeout)
                     .connect_timeout(options.connect_timeout)
                     .stop_token(options.stop)
                     .build();
    if (!built) return http_error(built.error().text);
    const api::HttpClient& http = *built;
    base::log::info(kLogTarget, "[PAIRING] Redeeming pasted code (len={})", base::utf8_length(code));

    auto relayed = ask_relays(http, options, code);
    if (auto* err = std::get_if<PairingError>(&relayed)) return *err;
    // A reference into relayed, which therefore has to stay alive and unchanged until the function
    // returns.
    const Payload& payload = std::get<Payload>(relayed);
    base::log::info(kLogTarget, "[PAIRING] Payload received — platform={} file={}", payload.platform,
                    payload.file_id.value_or("none"));

    auto token_client = api::base_http_client_builder()
                            .timeout(options.request_timeout)
                            .connect_timeout(options.connect_timeout)
                            .stop_token(options.stop)
                            .build();
    if (!token_client) return http_error(token_client.error().text);
    // Without this, a platform sent with a trailing slash would give a double slash before
    // "oauth2". The trimmed form is also what gets stored as the account's platform.
    std::string platform(base::strip_trailing_slashes(payload.platform));
    std::string token_url = platform + "/oauth2/token";
    // The three values that could be used to redeem or identify the pairing are masked; the
    // lengths stay visible, which is enough to spot a truncated paste.
    base::log::info(kLogTarget, "[PAIRING] POST {} — code={}, code_verifier={}, redirect_uri={}, client_id={}",
                    token_url, mask_secret(payload.code), mask_secret(code), kRedirectUri,
                    mask_secret(options.oauth_client_id));

    api::Request req;
    req.method = "POST";
    req.url = token_url;
    // Two different codes are sent: "code" is the authorization code from the relay's payload,
    // "code_verifier" the one the user pasted. The platform accepts the first only together with
    // the matching second.
    req.body = api::FormBody{{{"grant_type", "authorization_code"},
                              {"code", payload.code},
                              {"code_verifier", code},
                              {"redirect_uri", std::string(kRedirectUri)},
                              {"client_id", options.oauth_client_id}}};
    req.follow_redirects = false;  // the code and its verifier go to the platform only
    req.max_body = kMaxAnswer;
    auto answer = token_client->execute(std::move(req));
    if (auto* err = std::get_if<api::TransportError>(&answer)) return http_error(api::error_chain_text(*err));
    const api::Response& resp = std::get<api::Response>(answer);
    base::log::info(kLogTarget, "[PAIRING] /oauth2/token → {}", api::status_text(resp.status));

    // Answer bodies reach the front end and may reach logs: token values in
    // them never do.
    if (!resp.is_success())
        return PairingError{PairingError::Kind::TokenExchange, resp.status, redact_token_values(resp.body)};
    // A success status alone is not enough: the body must also parse as a token answer. If it does
    // not, the error carries status 200, whichever success status came, and the body with its
    // token values redacted.
    auto tokens = api::parse_token_response(resp.body);
    if (!tokens)
        return PairingError{
            PairingError::Kind::TokenExchange, 200,
            fmt::format("body was not JSON: {} — raw: {}", tokens.error().text, redact_token_values(resp.body))};
    base::log::info(kLogTarget, "[PAIRING] Token exchange OK (refresh token: {})",
                    tokens->refresh_token ? "yes" : "no");

    secure_storage::Credentials creds =
        secure_storage::new_credentials(platform, tokens->access_token, tokens->refresh_token, clock);
    // The save comes before any change to the application, so a failing store ends the pairing
    // with no client registered and no event sent.
    if (auto saved = secure_storage::save_credentials(creds, clock); !saved)
        return PairingError{PairingError::Kind::Storage, std::nullopt, saved.error().text};
    base::log::info(kLogTarget, "[PAIRING] Credentials saved to keyring");
    return RedeemedPairing{std::move(creds), payload.file_id};
}

agent::PairedAccount complete_pairing(agent::Application& app, const RedeemedPairing& redeemed,
                                      const base::Clock& clock) {
    const auto& creds = redeemed.credentials;
    auto& state = app.state();
    // Comes first because the pings below are given the client registry and need the new client in
    // it. Passing true makes this account the current one.
    register_platform_client(app, creds, true);

    if (redeemed.file_id) {
        bridge::defer_vadu_request(bridge::PendingVaduRequest{*redeemed.file_id, "0", creds.platform, std::nullopt,
                                                              base::unix_seconds(clock.now())},
                                   state.pending_vadu_requests);
    }
    // Switched off before the event goes out, so that a listener reacting to it already finds
    // pairing mode ended.
    agent::pairing_mode().store(false);
    // The login is sent as null; the account task started by the registration asks the platform
    // for it in the background.
    app.emit("pairing-completed", nlohmann::json{{"platform", creds.platform}, {"login", nullptr}});

    std::string key = secure_storage::platform_host_of(creds.platform);
    std::vector<std::string> nonces;
    {
        // The nonces are copied under the lock and the pings started after its release, so the
        // queue is not held meanwhile. The entries themselves stay queued.
        auto queue = state.pending_vadu_requests->lock();
        // Both sides go through platform_host_of, so requests match by host even if their URLs are
        // spelled differently. Entries without a nonce are passed over, as there is nothing to
        // ping for them.
        for (const auto& r : *queue)
            if (r.nonce && secure_storage::platform_host_of(r.platform_url) == key) nonces.push_back(*r.nonce);
    }
    for (auto& nonce : nonces)
        bridge::ping_server_task_after_pairing(app.runtime(), creds.platform, std::move(nonce), state.clients);

    // The last value, the invalid mark, is false without a probe: the platform has only just
    // issued these tokens.
    return agent::PairedAccount{creds.platform, creds.login, creds.user_id, creds.created_at, false};
}

}  // namespace kestro_vadu::pairing

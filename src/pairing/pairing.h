#pragma once
// Pairing: the code a platform shows its user becomes a stored account. The
// relay turns the code into the platform's address and an OAuth
// authorization code, which is exchanged at the platform's token endpoint
// with the pasted code as the PKCE verifier.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/records.h"
#include "api/client.h"
#include "base/clock.h"
#include "base/result.h"
#include "secure_storage/credentials.h"

namespace kestro_vadu::agent {
class Application;
struct AgentConfig;
}  // namespace kestro_vadu::agent

namespace kestro_vadu::pairing {

struct PairingError {
    enum class Kind {
        Http,           // a transport or decoding error
        Relay,          // the relay answered another status
        NotFound,       // no relay knows the code
        Pending,        // the relay knows the code, nothing was handed over yet
        TokenExchange,  // the token endpoint refused the code
        Storage,        // the credential store failed
    };
    Kind kind = Kind::Http;
    std::optional<int> status;
    std::string message;

    // "http error: {}", "relvane returned {}: {}",
    // "code not recognized or expired (Relvane 404)",
    // "no payload available yet — ask the platform to resend the code",
    // "oauth token exchange failed ({}): {}", "storage error: {}".
    std::string text() const;
};

// The relay's answer for a known code.
struct Payload {
    std::string platform;
    std::string code;
    std::optional<std::string> file_id;
};

// The relay's answers: the payload of a 200, the "error" text of another.
base::Result<Payload> parse_payload(std::string_view body);
std::optional<std::string> relay_error_message(std::string_view body);

struct RedeemedPairing {
    secure_storage::Credentials credentials;
    std::optional<std::string> file_id;
};

struct PairingOptions {
    std::vector<std::string> relays;  // primary first
    std::string oauth_client_id;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(15)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Ends the requests when the agent quits.
    std::stop_token stop;

    static PairingOptions from_config(const agent::AgentConfig& config);
};

using RedeemResult = std::variant<RedeemedPairing, PairingError>;

// The relay step, the token exchange and the stored account.
RedeemResult redeem_pairing_code(std::string_view code, const PairingOptions& options,
                                 const base::Clock& clock = base::system_clock());

// After a successful redemption: registers the account's client, defers the
// payload's file as an edit request, turns pairing mode off, emits
// "pairing-completed", pings the nonces queued for the platform and answers
// the new account.
agent::PairedAccount complete_pairing(agent::Application& app, const RedeemedPairing& redeemed,
                                      const base::Clock& clock = base::system_clock());

// The log form of a code: "ab…yz (8 chars)"; "…" for four characters or
// fewer. Cut between characters, never inside one.
std::string mask_secret(std::string_view text);

// The token endpoint's redaction (api/client.h), named here too for the
// pairing's callers.
using api::redact_token_values;

}  // namespace kestro_vadu::pairing

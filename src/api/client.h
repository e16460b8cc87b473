#pragma once
// The per-server API client. One `ApiClient` per paired platform holds three
// HTTP clients (API requests and token refresh, downloads, uploads), the
// platform's base URL and tokens, the lock that serialises token refreshes
// and the name of the application editing the current file.
//
// `ApiClient` is a cheap handle: copies share everything (connection pools,
// tokens, refresh lock, application name), so a token refreshed through one
// copy is seen by all. The request calls block the calling thread; run them
// from a task. No lock of the client is held across a network request.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "base/result.h"

namespace kestro_vadu::api {

// The token state of one client.
struct AuthState {
    std::string base_url;  // the platform URL, trailing "/" removed
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    // An HTTP 401 that the token refresh could not cure; only `set_tokens`
    // clears it.
    bool auth_invalid = false;
};

// How a client is built. The defaults are the agent's; tests shorten the
// timeouts.
struct ClientOptions {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};  // `http`: whole request
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // all three clients
    std::chrono::milliseconds download_read_timeout{std::chrono::seconds(60)};
    // The smallest overall limit of an upload; see `upload_time_limit`.
    std::chrono::milliseconds upload_min_timeout{std::chrono::seconds(120)};
    // Ends the running requests of all three clients when stop is requested
    // (the agent passes its task runtime's), so that quitting never waits
    // for the network.
    std::stop_token stop;
    // The OAuth client identifier sent with token refreshes; empty means the
    // one of the built-in agent configuration.
    std::string oauth_client_id;
};

// Upload progress: called with (bytes produced so far, announced total).
using ProgressCallback = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// The progress state of an upload stream: reports the first chunk and then
// each change of the whole percentage (at most 101 reports; a count past the
// total reports 100 %).
struct ProgressReporter {
    ProgressCallback callback;
    std::uint64_t total = 0;
    std::uint64_t bytes_sent = 0;
    std::optional<std::uint64_t> last_percent;

    void advance(std::uint64_t n);
};

// A body stream over a shared buffer, copied out 64 KiB at a time.
ChunkSource buffer_chunk_stream(std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                                std::optional<ProgressReporter> progress);
ChunkSource buffer_chunk_stream(std::shared_ptr<const std::string> buffer, std::optional<ProgressReporter> progress);

// The overall limit of an upload of `size` bytes: max(120 s, size / 32768 s),
// the division rounded down (the floor is `min`).
std::chrono::seconds upload_time_limit(std::uint64_t size, std::chrono::seconds min = std::chrono::seconds(120));

// Which HTTP client of an `ApiClient` a request goes through.
enum class Channel {
    Api,       // `http`: API calls and token refresh (30 s overall, 10 s connect)
    Download,  // `download_http`: 10 s connect, 60 s between reads, no overall limit
    Upload,    // `upload_http`: 10 s connect, each request sets its own limit
};

// The tokens of an OAuth token endpoint's answer (authorization-code and
// refresh grants alike).
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
};
base::Result<TokenResponse> parse_token_response(std::string_view body);

// The access token of the "Authorization: Bearer" header among the headers
// (as `ApiClient::auth_headers` makes them); none without one. A refresh
// after a 401 names it, so that a late 401 does not refresh twice.
std::optional<std::string> bearer_token_of(const Headers& headers);

// The text with the values of "access_token", "refresh_token" and
// "id_token" (JSON members or form fields) replaced by "[REDACTED]": token
// endpoint answers are quoted in logs and errors without their secrets.
std::string redact_token_values(std::string_view text);

class ApiClient {
public:
    // A client for the platform URL (every trailing "/" removed, nothing else
    // changed: adding a scheme is the caller's business). It holds no tokens:
    // requests fail with "Not authenticated" until `set_tokens`.
    explicit ApiClient(std::string_view base_url, ClientOptions options = {});
    // A client with an empty base URL; only useful as a placeholder value.
    ApiClient();

    // ---- state -------------------------------------------------------------
    // Stores the tokens (the refresh token only when one is given) and clears
    // the invalid-authentication mark.
    void set_tokens(std::string access_token, std::optional<std::string> refresh_token = std::nullopt) const;
    std::optional<std::string> access_token() const;
    std::string base_url() const;
    bool is_auth_invalid() const;
    AuthState auth_state() const;  // a copy

    // The name of the editing application, for upload User-Agents. Control
    // characters are dropped and the name is cut to 64 code points; a name
    // blank once trimmed clears it.
    void set_app_name(std::optional<std::string> name) const;
    std::optional<std::string> app_name() const;
    // `user_agent_with_app` of the current application name.
    std::string user_agent() const;

    const ClientOptions& options() const;
    const HttpClient& http() const;
    const HttpClient& download_http() const;
    const HttpClient& upload_http() const;
    const HttpClient& channel(Channel c) const;

    // True when both handles share one client.
    bool same_client(const ApiClient& other) const { return s_ == other.s_; }

    // ---- authentication ----------------------------------------------------
    // Authorization "Bearer {token}", Cache-Control "no-cache, no-store",
    // Pragma "no-cache". Fails with "Not authenticated" without an access
    // token, and with "Invalid token header: failed to parse header value"
    // for a token that cannot be a header value.
    base::Result<Headers> auth_headers() const;

    // Called after an HTTP 401: obtains a new access token with the refresh
    // token (one call to the token endpoint for a burst of 401s on the same
    // token), stores it here and in the credential store. True when a new
    // token is in place and the request is worth sending again.
    bool refresh_access_token() const;
    // The same, told which access token the server refused: when the client
    // holds another one by now, the caller retries with it and nothing is
    // sent, however late this request's 401 came back.
    bool refresh_access_token(const std::optional<std::string>& rejected_token) const;

    // ---- requests ----------------------------------------------------------
    // "{base_url}/api{path}"; the path is appended as given.
    std::string api_url(std::string_view path) const;

    // The authenticated API calls on `http`. Each adds `auth_headers`, sends
    // once and, on an HTTP 401 whose refresh brought a new token, once more.
    // Any status is an answer. Errors: the `auth_headers` texts,
    // "GET {url} failed: {chain}" and "GET {url} failed after refresh: {chain}"
    // (with the method word), marked retryable.
    // `max_body` bounds the answer kept in memory (see Request::max_body).
    base::Result<Response> api_get(std::string_view path, std::optional<std::size_t> max_body = std::nullopt) const;
    base::Result<Response> api_post(std::string_view path, const nlohmann::json& body) const;
    base::Result<Response> api_put(std::string_view path,
                                   const std::optional<nlohmann::json>& body = std::nullopt) const;
    base::Result<Response> api_delete(std::string_view path) const;

    // The same rule for requests the caller builds itself (downloads to a
    // sink, uploads): `make_request` is called for the first send and again
    // for the retry, so streamed bodies and sinks start afresh; the
    // authentication headers are added after the request's own. The error
    // texts are those of the API calls, with the request's method word.
    base::Result<Response> send_authorized(Channel channel, const std::function<Request()>& make_request) const;

    // PUT of a local file as a streamed body on `upload_http`, with the given
    // headers (the caller passes `auth_headers`), then User-Agent,
    // Content-Type "application/octet-stream", Content-Length `size` and an
    // overall limit of `upload_time_limit(size)`. Any status is an answer;
    // the 401 rule is the caller's. Errors: "Failed to read local file: {}"
    // (nothing sent) or the transport error's chain text.
    base::Result<Response> upload_body(std::string_view url, const Headers& headers, std::string_view user_agent,
                                       const std::filesystem::path& path, std::uint64_t size,
                                       std::optional<ProgressCallback> progress = std::nullopt) const;

private:
    struct Shared;
    std::shared_ptr<Shared> s_;
};

}  // namespace kestro_vadu::api

#pragma once
// The agent's HTTP layer over libcurl: HTTP/1.1 (over TLS for https URLs)
// trusting the system's certificate store, honouring the usual proxy
// environment variables (http_proxy, https_proxy, no_proxy), with the
// overall, connect and read timeouts the callers choose.
//
// An `HttpClient` is a cheap handle: copies share one pool of connections,
// so every request of a client reuses the connections of earlier ones.
// Requests block the calling thread until the answer's body has arrived (or
// has been handed to a sink); call them from a task, never from the main
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kestro_vadu::api {

// Header lines in the order they are sent or were received. Lookups compare
// names without letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of a header, compared without letter case; none when absent.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// An error of the HTTP client with the chain of errors that caused it.
struct ErrorChain {
    std::string text;
    std::shared_ptr<const ErrorChain> cause;
};

// The error's text followed by ": " and each cause's text that the text built
// so far does not already contain.
std::string error_chain_text(const ErrorChain& error);

// A request that got no answer: connection, TLS, name resolution, a time
// limit, an unusable URL, or a body source or sink that failed. `text` is
// the outermost description ("error sending request"), each cause says
// more; `error_chain_text` writes the whole chain as
// one line.
struct TransportError : ErrorChain {
    bool timed_out = false;  // a time limit ended the request

    TransportError() = default;
    explicit TransportError(std::string t, std::shared_ptr<const ErrorChain> c = nullptr, bool timeout = false)
        : ErrorChain{std::move(t), std::move(c)}, timed_out(timeout) {}
    // An error whose chain of causes holds the given texts, outermost first.
    static TransportError with_causes(std::string text, const std::vector<std::string>& causes, bool timeout = false);
};

// The standard reason phrase of a status ("Not Found"); empty for a code
// without one.
std::string_view reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// An identifier made fit for one segment of a URL path: every byte other
// than ASCII letters, digits and "-._~" is percent-encoded (and so are the
// dots of "." and ".."), so an id can never add a segment or a query.
std::string encode_path_segment(std::string_view text);

// A value of an "application/x-www-form-urlencoded" body or query: ASCII
// letters, digits and "*-._" stay, a space becomes "+", every other byte is
// percent-encoded in upper-case hexadecimal.
std::string form_encode_value(std::string_view text);

// ---- request bodies -------------------------------------------------------

struct NoBody {};

// Bytes sent as they are, with their Content-Type (none when empty).
struct BytesBody {
    std::string data;
    std::string content_type;
};

// A JSON value written compactly (object keys in ascending order), sent with
// Content-Type "application/json".
struct JsonBody {
    nlohmann::json value;
};

// Fields sent in order as "application/x-www-form-urlencoded".
struct FormBody {
    std::vector<std::pair<std::string, std::string>> fields;
};

// One part of a "multipart/form-data" body: in-memory data, or a local file
// read while sending.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::filesystem::path> file;  // when set, the part's bytes come from this file
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};
struct MultipartBody {
    std::vector<MultipartPart> parts;
};

// The next chunk of a streamed body; an empty chunk ends the stream, an
// error aborts the request (it then fails as a transport error whose cause
// is that error's text).
using ChunkSource = std::function<base::Result<std::string>()>;

// A body pulled chunk by chunk while the request is sent, with a size known
// in advance (sent as Content-Length). No Content-Type is added: the caller
// puts its own in the headers.
struct StreamBody {
    ChunkSource next;
    std::uint64_t size = 0;
};

using Body = std::variant<NoBody, BytesBody, JsonBody, FormBody, MultipartBody, StreamBody>;

// ---- answers --------------------------------------------------------------

struct Response {
    int status = 0;
    Headers headers;   // of the final answer (redirects and 1xx left out)
    std::string body;  // empty when the body went to a sink
    std::string url;   // the URL that answered (after redirects)

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
    bool is_success() const { return status >= 200 && status <= 299; }
};

// Where the answer's body goes instead of Response::body. `accept` sees the
// final status and headers once, before any byte of the body; when it
// answers true the body goes to `write` piece by piece as it arrives, else
// it is collected into Response::body as usual (for error answers). An error
// from `write` aborts the transfer: the request then fails as a transport
// error whose cause is that error's text.
struct BodySink {
    std::function<bool(int status, const Headers& headers)> accept;
    std::function<base::Result<void>(std::string_view data)> write;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;  // a User-Agent here replaces the client's default
    Body body = NoBody{};
    // Overall limit of this request, replacing the client's own.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<BodySink> sink;
    // A stop request ends the transfer with a transport error.
    std::stop_token stop;
    // Redirects may lead to https addresses only, even from a plain http
    // request; one to anything else fails the request.
    bool redirects_https_only = false;
    // The literal IPv4 or IPv6 address ("127.0.0.1", "::1") that is the
    // URL's host: connections to that host go to exactly this address, never
    // to a name lookup's answer nor through a proxy.
    std::optional<std::string> pinned_address;
    // Asked before each hop's request is sent (the request itself, then each
    // redirect followed), with the hop's URL and the address its connection
    // reached; an error ends the request as a transport error with that
    // error's text as its cause.
    std::function<base::Result<void>(std::string_view url, std::string_view address)> check_hop;
    // A body that carries a secret (a refresh token, a pairing code) must not
    // be sent on to wherever a redirect points: then a 3xx is the answer.
    bool follow_redirects = true;
    // The largest body of a 2xx answer kept in Response::body, replacing the
    // client's own; more fails the request. Answers streamed to a sink are
    // the sink's business.
    std::optional<std::size_t> max_body;
};

// The part of an error answer's body that is kept (and so may be quoted in
// error texts and logs): the rest is not read, the status stands.
inline constexpr std::size_t kMaxErrorBody = 8 * 1024;
// The largest 2xx body kept in memory unless a client or request says
// otherwise; larger answers belong in a sink.
inline constexpr std::size_t kDefaultMaxBody = 16 * 1024 * 1024;

// ---- clients --------------------------------------------------------------

struct HttpSettings {
    // From sending the request until the whole answer has arrived.
    std::optional<std::chrono::milliseconds> timeout;
    // Establishing the TCP (and TLS) connection.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // The longest wait for the next piece of the answer: from the start until
    // the head arrives, then between two pieces of the body. Checked about
    // once a second, so it is meant for limits of seconds.
    std::optional<std::chrono::milliseconds> read_timeout;
    // Sent with every request that does not set its own.
    std::string user_agent;
    // Ends every running request of the client when stop is requested (the
    // agent's task runtime passes its own), besides each request's own.
    std::stop_token stop;
    // See Request::max_body.
    std::size_t max_body = kDefaultMaxBody;
    // PEM certificates trusted instead of the system's store (tests with a
    // certificate authority of their own).
    std::optional<std::filesystem::path> ca_file;
};

class HttpClient {
public:
    // A client with the given settings; use `HttpClientBuilder` for the
    // agent's defaults.
    explicit HttpClient(HttpSettings settings);

    const HttpSettings& settings() const;

    // Sends the request and waits for the answer. Any status is an answer;
    // only a request without one fails.
    base::Result<Response> send(Request request) const;
    // Shorthand: the error is a TransportError.
    std::variant<Response, TransportError> execute(Request request) const;

private:
    struct Pool;
    HttpSettings settings_;
    std::shared_ptr<Pool> pool_;
};

class HttpClientBuilder {
public:
    HttpClientBuilder() = default;
    explicit HttpClientBuilder(HttpSettings s) : settings_(std::move(s)) {}

    HttpClientBuilder& timeout(std::chrono::milliseconds d) {
        settings_.timeout = d;
        return *this;
    }
    HttpClientBuilder& connect_timeout(std::chrono::milliseconds d) {
        settings_.connect_timeout = d;
        return *this;
    }
    HttpClientBuilder& read_timeout(std::chrono::milliseconds d) {
        settings_.read_timeout = d;
        return *this;
    }
    HttpClientBuilder& user_agent(std::string ua) {
        settings_.user_agent = std::move(ua);
        return *this;
    }
    HttpClientBuilder& stop_token(std::stop_token st) {
        settings_.stop = std::move(st);
        return *this;
    }
    HttpClientBuilder& max_body(std::size_t n) {
        settings_.max_body = n;
        return *this;
    }
    const HttpSettings& settings() const { return settings_; }

    // Fails (with the reason as its text) when a setting cannot be used, for
    // instance a User-Agent holding a control character.
    base::Result<HttpClient> build() const;

private:
    HttpSettings settings_;
};

// The builder every HTTP client of the agent starts from: the default
// User-Agent, no timeouts. TLS trusts the distribution's certificate store;
// when it cannot be read, the root certificates built into the program (the
// distribution's set at build time) are trusted instead, and a warning says
// so once per run.
HttpClientBuilder base_http_client_builder();

// Why the certificate store at these paths (libcurl's file and folder; either
// may be null) cannot be used; none when one of them can be read.
std::optional<std::string> certificate_store_problem(const char* ca_file, const char* ca_path);
// The built-in root certificates, PEM.
std::string_view builtin_root_certificates();
// The number of certificates in a PEM text.
std::size_t count_pem_certificates(std::string_view pem);

// The agent's User-Agent texts. The operating-system text on Linux is
// "Linux {kernel release version}" (e.g. "Linux 6.1.0"), or "Linux" when the
// release cannot be read.
std::string os_version_text();
// "Kestro Vadu/1.0.0 ({os_version_text})"
std::string default_user_agent();
// "Kestro Vadu/1.0.0 ({name}) ({os_version_text})" for a name that is not
// blank once trimmed, else `default_user_agent`.
std::string user_agent_with_app(const std::optional<std::string>& app_name);

// The operating-system text for a kernel release: "Linux 6.1.0" for
// "6.1.0-18-amd64", "Linux" when the release holds no leading version.
std::string os_version_text_from_release(std::string_view release);

}  // namespace kestro_vadu::api

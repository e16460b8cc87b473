/*
 * Talks HTTP to one platform with a bearer token that it renews when the platform rejects it. The
 * JSON calls build their URL under /api and go through send_authorized, which adds the auth
 * headers and, on a 401, asks for a refresh and sends the request once more. Uploads go through
 * upload_body instead, with headers the caller supplies and no such retry. Tokens, app name and
 * three HTTP clients live in one Shared object. Its auth_mu and app_mu are held only for short
 * reads and writes, while refresh_mu stays locked through a whole refresh, network call included.
 */
#include "api/client.h"

#include "api/files/transfer_support.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include "agent/agent_config.h"
#include "api/files/file_helpers.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "secure_storage/credentials.h"

namespace kestro_vadu::api {
namespace {

constexpr std::string_view kLogTarget = "kestro_vadu_lib::api::client";
constexpr std::size_t kChunkSize = 65536;
constexpr std::size_t kMaxAppNameLength = 64;
// A token endpoint answers a few hundred bytes.
constexpr std::size_t kMaxTokenAnswer = 64 * 1024;

// Yields a client in either case, so the member initialisers of Shared need no error path.
HttpClient build_client(HttpClientBuilder builder) {
    auto built = builder.build();
    if (built) return std::move(*built);
    // The default User-Agent is always a valid header value; should that ever
    // change, the client still works with the same settings minus the agent.
    base::log::error(kLogTarget, "[HTTP] failed to build HTTP client: {}", built.error().text);
    HttpSettings s = builder.settings();
    s.user_agent.clear();
    return HttpClient(std::move(s));
}

// Drops control characters (C0, DEL, C1), trims, and keeps at most 64 code
// points: the name goes into a header and must not carry line breaks from a
// window title or a desktop file.
std::optional<std::string> clean_app_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    // Sanitising first means the byte tests below can rely on well-formed UTF-8.
    std::string valid = base::utf8_sanitize(*name);
    std::string kept;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        auto b = static_cast<unsigned char>(valid[i]);
        if (b < 0x20 || b == 0x7F) continue;
        // In UTF-8 the C1 controls U+0080 to U+009F are the byte pairs C2 80 to C2 9F, so both
        // bytes must go together. C2 followed by A0 or above is an ordinary character and is kept.
        if (b == 0xC2 && i + 1 < valid.size()) {
            auto n = static_cast<unsigned char>(valid[i + 1]);
            if (n >= 0x80 && n <= 0x9F) {
                ++i;
                continue;
            }
        }
        kept.push_back(valid[i]);
    }
    std::string_view t = base::trim(kept);
    // The cut can fall just after a space inside the name, so the end is trimmed a second time.
    t = base::trim_end(base::utf8_prefix(t, kMaxAppNameLength));
    // A name made only of blanks and control characters counts as no name.
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Replaces the value that starts at `pos` (after the separator) up to its
// end: a JSON string literal, or a bare run up to a delimiter.
std::size_t redact_value_at(std::string& out, std::size_t pos, bool form) {
    static constexpr std::string_view kMark = "[REDACTED]";
    // Only the text between the quotes is replaced. In {"access_token":"abc"} the value's quote is
    // at 16 and the closing one at 20, so bytes 17 to 19 become the mark and the result is 27, the
    // new place of the closing quote.
    if (!form && pos < out.size() && out[pos] == '"') {
        std::size_t end = pos + 1;
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        // A backslash skips two bytes, so an escaped quote does not end the value. If the text
        // breaks off right after a backslash, that step overshoots the end and is clamped here; an
        // unterminated value is masked up to the end of the text.
        end = std::min(end, out.size());
        out.replace(pos + 1, end - pos - 1, kMark);
        return pos + 1 + kMark.size();
    }
    // A form value may contain commas and braces, so only & or a line end stops it, while a bare
    // JSON value also ends at a blank, a comma or a closing bracket.
    std::string_view stops = form ? "&\r\n" : ",}] \t\r\n";
    std::size_t end = out.find_first_of(stops, pos);
    if (end == std::string::npos) end = out.size();
    // An empty value gets no mark. The position returned still lies past the key, so the callers'
    // searches move forward.
    if (end == pos) return pos;
    out.replace(pos, end - pos, kMark);
    return pos + kMark.size();
}

// Returns the size of the text when nothing but blanks is left, so callers check the bound before
// they read.
std::size_t skip_json_blanks(const std::string& out, std::size_t p) {
    while (p < out.size() && (out[p] == ' ' || out[p] == '\t' || out[p] == '\r' || out[p] == '\n')) ++p;
    return p;
}

constexpr std::string_view kTokenKeys[] = {"access_token", "refresh_token", "id_token"};

// A member name written with escapes ("access\u005ftoken") is the plain
// name to every JSON reader: such names are found by their decoded text,
// walking the string literals in order.
void redact_escaped_members(std::string& out) {
    std::size_t at = out.find('"');
    // Each round handles one whole string literal and continues after it. Starting a search inside
    // a literal would take its closing quote for an opening one and shift all later pairs.
    while (at != std::string::npos) {
        std::size_t end = at + 1;
        bool escaped = false;
        while (end < out.size() && out[end] != '"') {
            escaped = escaped || out[end] == '\\';
            end += out[end] == '\\' ? 2 : 1;
        }
        // A literal without a closing quote ends the walk, as no member name can follow it.
        if (end >= out.size()) return;
        std::size_t next = end + 1;
        if (escaped) {
            // Parsing the literal with its quotes decodes the escapes. With exceptions turned off,
            // a malformed escape yields a discarded value, which fails the is_string test below.
            const auto name = nlohmann::json::parse(out.begin() + static_cast<std::ptrdiff_t>(at),
                                                    out.begin() + static_cast<std::ptrdiff_t>(end + 1), nullptr, false);
            const std::size_t colon = skip_json_blanks(out, end + 1);
            if (name.is_string() && colon < out.size() && out[colon] == ':' &&
                std::find(std::begin(kTokenKeys), std::end(kTokenKeys), name.get_ref<const std::string&>()) !=
                    std::end(kTokenKeys)) {
                // The colon was checked first, so a string value that happens to spell a token key
                // is left alone.
                const std::size_t value = skip_json_blanks(out, colon + 1);
                next = redact_value_at(out, value, false);
                // A text value ends at its closing quote, which starts no name.
                if (value < out.size() && out[value] == '"' && next < out.size()) ++next;
            }
        }
        at = out.find('"', next);
    }
}

}  // namespace

std::string redact_token_values(std::string_view text) {
    std::string out(text);
    for (std::string_view key : kTokenKeys) {
        // JSON members: "key" <blanks> : <blanks> value
        std::string quoted = "\"" + std::string(key) + "\"";
        // The search resumes from where the last step ended rather than from the start, so text
        // already masked is not matched again and the loop ends.
        for (std::size_t at = out.find(quoted); at != std::string::npos; at = out.find(quoted, at)) {
            std::size_t p = skip_json_blanks(out, at + quoted.size());
            if (p >= out.size() || out[p] != ':') {
                at = p;
                continue;
            }
            at = redact_value_at(out, skip_json_blanks(out, p + 1), false);
        }
        // Form fields: key=value
        std::string field = std::string(key) + "=";
        for (std::size_t at = out.find(field); at != std::string::npos; at = out.find(field, at)) {
            // The key must begin a field: in my_access_token=x the match is preceded by an
            // underscore and is passed over.
            bool starts_field =
                at == 0 || out[at - 1] == '&' || out[at - 1] == '?' || out[at - 1] == ' ' || out[at - 1] == '\n';
            std::size_t p = at + field.size();
            at = starts_field ? redact_value_at(out, p, true) : p;
        }
    }
    // This pass comes on top of the plain search above, which compares raw bytes and so misses
    // names spelled with escapes.
    redact_escaped_members(out);
    return out;
}

std::optional<std::string> bearer_token_of(const Headers& headers) {
    // The trailing space belongs to the prefix, so what remains is the bare token, in the same
    // form as the stored access token it is later compared with.
    static constexpr std::string_view kScheme = "Bearer ";
    auto value = find_header(headers, "Authorization");
    if (!value || !value->starts_with(kScheme)) return std::nullopt;
    return value->substr(kScheme.size());
}

base::Result<TokenResponse> parse_token_response(std::string_view body) {
    using namespace base::json;
    // The table is built once, on the first call. A missing refresh_token is accepted and leaves
    // the client with the one it has, while access_token is required.
    static const std::vector<Field<TokenResponse>> fields = {
        string_field<TokenResponse>("access_token", Presence::Required, &TokenResponse::access_token),
        optional_string_field<TokenResponse>("refresh_token", &TokenResponse::refresh_token),
    };
    return read_record_text<TokenResponse>(body, "struct TokenResponse", fields);
}

// ---- progress and body streams ---------------------------------------------

void ProgressReporter::advance(std::uint64_t n) {
    bytes_sent += n;
    // Capping at the total keeps the percentage at 100 or below even if more bytes are counted
    // than announced. A total of zero gives 0 and avoids the division.
    std::uint64_t percent = total == 0 ? 0 : std::min(bytes_sent, total) * 100 / total;
    // The callback runs only when the whole percentage changes. For 200000 bytes in chunks of
    // 65536 that is at 32, 65, 98 and 100 percent; with a very large total, many chunks pass
    // without a call.
    if (!last_percent || *last_percent != percent) {
        last_percent = percent;
        if (callback) callback(bytes_sent, total);
    }
}

namespace {
template <class Buffer>
ChunkSource buffer_stream(std::shared_ptr<const Buffer> buffer, std::optional<ProgressReporter> progress) {
    struct State {
        std::shared_ptr<const Buffer> buffer;
        std::optional<ProgressReporter> progress;
        std::size_t pos = 0;
    };
    // The state is shared because the returned function must be copyable: copies continue from the
    // same position, and the buffer stays alive as long as one of them exists.
    auto st = std::make_shared<State>(State{std::move(buffer), std::move(progress), 0});
    return [st]() -> base::Result<std::string> {
        std::size_t len = st->buffer ? st->buffer->size() : 0;
        // An empty chunk marks the end of the stream and is returned again on further calls. A
        // null buffer behaves like an empty one.
        if (st->pos >= len) return std::string();
        // A buffer of 150000 bytes leaves as 65536, 65536 and 18928.
        std::size_t end = std::min(len, st->pos + kChunkSize);
        // Progress counts a chunk when it is handed out, before the network has taken it.
        if (st->progress) st->progress->advance(end - st->pos);
        std::string chunk(reinterpret_cast<const char*>(st->buffer->data()) + st->pos, end - st->pos);
        st->pos = end;
        return chunk;
    };
}
}  // namespace

ChunkSource buffer_chunk_stream(std::shared_ptr<const std::vector<std::uint8_t>> buffer,
                                std::optional<ProgressReporter> progress) {
    return buffer_stream(std::move(buffer), std::move(progress));
}

ChunkSource buffer_chunk_stream(std::shared_ptr<const std::string> buffer, std::optional<ProgressReporter> progress) {
    return buffer_stream(std::move(buffer), std::move(progress));
}

std::chrono::seconds upload_time_limit(std::uint64_t size, std::chrono::seconds min) {
    // Allows one second per 32768 bytes, so 100 MiB gets 3200 seconds. Small files round down
    // towards zero, and there the minimum applies.
    auto by_size = static_cast<std::chrono::seconds::rep>(size / 32768);
    return std::max(min, std::chrono::seconds(by_size));
}

// ---- the client --------------------------------------------------------------

struct ApiClient::Shared {
    // Must stay the first member: the three clients are initialised from it, and members are
    // initialised in declaration order.
    ClientOptions options;
    HttpClient http;
    // Has no limit on the whole transfer, only on connecting and on each wait for data, so a long
    // download may run as long as bytes keep arriving.
    HttpClient download;
    // Gets its time limit per request in upload_body, since it depends on the file size.
    HttpClient upload;
    mutable std::shared_mutex auth_mu;
    AuthState auth;
    // Serialises refreshes. It is taken before auth_mu; taking them in the opposite order
    // elsewhere could deadlock.
    std::mutex refresh_mu;
    mutable std::shared_mutex app_mu;
    std::optional<std::string> app_name;

    Shared(std::string base, ClientOptions o)
        : options(std::move(o)),
          http(build_client(base_http_client_builder()
                                .timeout(options.request_timeout)
                                .connect_timeout(options.connect_timeout)
                                .stop_token(options.stop))),
          download(build_client(base_http_client_builder()
                                    .connect_timeout(options.connect_timeout)
                                    .read_timeout(options.download_read_timeout)
                                    .stop_token(options.stop))),
          upload(build_client(
              base_http_client_builder().connect_timeout(options.connect_timeout).stop_token(options.stop))) {
        auth.base_url = std::move(base);
    }
};

ApiClient::ApiClient(std::string_view base_url, ClientOptions options)
    : s_(std::make_shared<Shared>(std::string(base::strip_trailing_slashes(base_url)), std::move(options))) {}

ApiClient::ApiClient() : ApiClient(std::string_view()) {}

void ApiClient::set_tokens(std::string access_token, std::optional<std::string> refresh_token) const {
    std::unique_lock lk(s_->auth_mu);
    s_->auth.access_token = std::move(access_token);
    // Passing no refresh token keeps the stored one rather than clearing it.
    if (refresh_token) s_->auth.refresh_token = std::move(refresh_token);
    s_->auth.auth_invalid = false;
}

std::optional<std::string> ApiClient::access_token() const {
    std::shared_lock lk(s_->auth_mu);
    return s_->auth.access_token;
}

std::string ApiClient::base_url() const {
    std::shared_lock lk(s_->auth_mu);
    return s_->auth.base_url;
}

bool ApiClient::is_auth_invalid() const {
    std::shared_lock lk(s_->auth_mu);
    return s_->auth.auth_invalid;
}

AuthState ApiClient::auth_state() const {
    std::shared_lock lk(s_->auth_mu);
    // Copies all fields under one lock, so they belong together; separate getter calls could
    // straddle a token change.
    return s_->auth;
}

void ApiClient::set_app_name(std::optional<std::string> name) const {
    // Cleaning happens before the lock is taken, so readers do not wait for it.
    auto cleaned = clean_app_name(name);
    std::unique_lock lk(s_->app_mu);
    s_->app_name = std::move(cleaned);
}

std::optional<std::string> ApiClient::app_name() const {
    std::shared_lock lk(s_->app_mu);
    return s_->app_name;
}

std::string ApiClient::user_agent() const {
    return user_agent_with_app(app_name());
}

const ClientOptions& ApiClient::options() const {
    // Read without a lock because the options are not changed after construction.
    return s_->options;
}
const HttpClient& ApiClient::http() const {
    return s_->http;
}
const HttpClient& ApiClient::download_http() const {
    return s_->download;
}
const HttpClient& ApiClient::upload_http() const {
    return s_->upload;
}
const HttpClient& ApiClient::channel(Channel c) const {
    switch (c) {
        case Channel::Download:
            return s_->download;
        case Channel::Upload:
            return s_->upload;
        case Channel::Api:
            break;
    }
    // Reached for Channel::Api, and for a value outside the enumeration.
    return s_->http;
}

// ---- authentication ----------------------------------------------------------

base::Result<Headers> ApiClient::auth_headers() const {
    std::shared_lock lk(s_->auth_mu);
    if (!s_->auth.access_token) return base::Error("Not authenticated");
    std::string value = "Bearer " + *s_->auth.access_token;
    // A control character such as a line break in the token would break up the header block, so it
    // is refused before a request is built. Tab is the one control character let through.
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 32 && b != '\t') || b == 127) return base::Error("Invalid token header: failed to parse header value");
    }
    return Headers{
        {"Authorization", std::move(value)}, {"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"}};
}

bool ApiClient::refresh_access_token() const {
    // Takes the current token as the rejected one. If another thread replaces it before the
    // refresh lock is obtained, that counts as success.
    return refresh_access_token(access_token());
}

bool ApiClient::refresh_access_token(const std::optional<std::string>& snapshot) const {
    // Held across the network call so that several calls rejected together cause one refresh. If
    // two calls sent token A, the first replaces it with B; the second then finds B instead of A
    // below and returns true without a request.
    std::lock_guard refresh(s_->refresh_mu);

    std::string refresh_token, base;
    {
        std::shared_lock lk(s_->auth_mu);
        // The token changed since the caller's request went out. The answer is true if there is
        // one to retry with and false if it was removed.
        if (s_->auth.access_token != snapshot) return s_->auth.access_token.has_value();
        if (!s_->auth.refresh_token) {
            // A shared lock cannot be upgraded in place, and asking for the exclusive one while
            // still holding it would block this thread on itself.
            lk.unlock();
            std::unique_lock w(s_->auth_mu);
            // Tested again under the exclusive lock, so the warning is logged once and not for
            // every later 401.
            if (!s_->auth.auth_invalid) {
                base::log::warn(kLogTarget,
                                "[AUTH] Received 401 with no refresh token — token revoked, re-pairing required");
                s_->auth.auth_invalid = true;
            }
            return false;
        }
    }
    {
        // The values are copied out so that auth_mu is free during the request and other threads
        // can still read the state.
        std::shared_lock lk(s_->auth_mu);
        if (!s_->auth.refresh_token) return false;
        refresh_token = *s_->auth.refresh_token;
        base = s_->auth.base_url;
    }

    base::log::info(kLogTarget, "[AUTH] Access token rejected — attempting refresh…");
    std::string client_id = s_->options.oauth_client_id;
    if (client_id.empty()) client_id = agent::default_agent_config().oauth_client_id;

    Request req;
    req.method = "POST";
    req.url = base + "/oauth2/token";
    req.body = FormBody{{{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}}};
    req.follow_redirects = false;  // the refresh token goes to the platform only
    req.max_body = kMaxTokenAnswer;
    auto answer = s_->http.execute(std::move(req));
    if (auto* err = std::get_if<TransportError>(&answer)) {
        // A transport failure says nothing about the token's validity, so auth_invalid stays as it
        // was.
        base::log::error(kLogTarget, "[AUTH] Token refresh request failed: {}", err->text);
        return false;
    }
    const Response& resp = std::get<Response>(answer);
    if (!resp.is_success()) {
        base::log::error(kLogTarget, "[AUTH] Token refresh failed ({}): {}", status_text(resp.status),
                         files::error_summary(redact_token_values(resp.body)));
        std::unique_lock w(s_->auth_mu);
        s_->auth.auth_invalid = true;
        return false;
    }
    auto tokens = parse_token_response(resp.body);
    if (!tokens) {
        base::log::error(kLogTarget, "[AUTH] Failed to parse refresh response: {}", tokens.error().text);
        return false;
    }
    {
        std::unique_lock w(s_->auth_mu);
        s_->auth.access_token = tokens->access_token;
        // A server that does not rotate refresh tokens sends none; the old one then remains in
        // use.
        if (tokens->refresh_token) s_->auth.refresh_token = tokens->refresh_token;
    }
    // Runs after the in-memory update and cannot fail the refresh: with the keyring out of reach,
    // this process still continues with the new token. The false result means that there was no
    // entry to update.
    auto stored = secure_storage::update_stored_tokens(base, tokens->access_token, tokens->refresh_token);
    if (!stored)
        base::log::warn(kLogTarget, "[AUTH] Token refreshed but keyring update failed: {}", stored.error().text);
    else if (*stored)
        base::log::info(kLogTarget, "[AUTH] Token refreshed and persisted");
    else
        base::log::info(kLogTarget, "[AUTH] Token refreshed (no keyring entry to update)");
    return true;
}

// ---- requests ------------------------------------------------------------------

std::string ApiClient::api_url(std::string_view path) const {
    std::shared_lock lk(s_->auth_mu);
    // No separator is added, so path must begin with a slash. The constructor strips trailing
    // slashes from the base, which keeps the join from doubling them.
    return s_->auth.base_url + "/api" + std::string(path);
}

base::Result<Response> ApiClient::send_authorized(Channel channel_kind,
                                                  const std::function<Request()>& make_request) const {
    const HttpClient& client = channel(channel_kind);
    // Records the token that was really sent, not the one current when the 401 arrives, since
    // another thread may have replaced it in between. The refresh needs this to recognise a
    // change.
    std::optional<std::string> sent_token;
    auto attempt = [&](bool retry) -> base::Result<Response> {
        auto headers = auth_headers();
        if (!headers) return headers.error();
        sent_token = bearer_token_of(*headers);
        // Called anew for each attempt because execute consumes the request; the method and URL
        // are copied next, as the messages need them after the move.
        Request req = make_request();
        std::string method = req.method, url = req.url;
        for (auto& h : *headers) req.headers.push_back(std::move(h));
        auto answer = client.execute(std::move(req));
        if (auto* err = std::get_if<TransportError>(&answer))
            return base::Error(
                fmt::format("{} {} failed{}: {}", method, url, retry ? " after refresh" : "", error_chain_text(*err)),
                std::nullopt, true);
        const Response& resp = std::get<Response>(answer);
        base::log::debug(kLogTarget, "[API] {} {}{} → {}", method, url, retry ? " (retry)" : "",
                         status_text(resp.status));
        return std::get<Response>(std::move(answer));
    };
    auto first = attempt(false);
    // Only a 401 leads to a retry. Transport errors and other statuses go back to the caller as
    // they are, so a successful Result can still hold an HTTP error status.
    if (!first || first->status != 401) return first;
    // When no usable token comes out of the refresh, the caller gets the original 401 response.
    if (!refresh_access_token(sent_token)) return first;
    // Reads the headers again and so picks up the new token. A second 401 is returned without
    // another refresh, which bounds each call to two requests.
    return attempt(true);
}

base::Result<Response> ApiClient::api_get(std::string_view path, std::optional<std::size_t> max_body) const {
    std::string url = api_url(path);
    return send_authorized(Channel::Api, [&] {
        Request r;
        // The lambda captures by reference, which works because send_authorized runs it before
        // returning.
        r.method = "GET";
        r.url = url;
        r.max_body = max_body;
        return r;
    });
}

base::Result<Response> ApiClient::api_post(std::string_view path, const nlohmann::json& body) const {
    std::string url = api_url(path);
    return send_authorized(Channel::Api, [&] {
        Request r;
        r.method = "POST";
        r.url = url;
        r.body = JsonBody{body};
        return r;
    });
}

base::Result<Response> ApiClient::api_put(std::string_view path, const std::optional<nlohmann::json>& body) const {
    std::string url = api_url(path);
    return send_authorized(Channel::Api, [&] {
        Request r;
        r.method = "PUT";
        r.url = url;
        // Without a body the request is sent with none at all, which differs from sending a JSON
        // null.
        if (body) r.body = JsonBody{*body};
        return r;
    });
}

base::Result<Response> ApiClient::api_delete(std::string_view path) const {
    std::string url = api_url(path);
    return send_authorized(Channel::Api, [&] {
        Request r;
        r.method = "DELETE";
        r.url = url;
        return r;
    });
}

base::Result<Response> ApiClient::upload_body(std::string_view url, const Headers& headers, std::string_view user_agent,
                                              const std::filesystem::path& path, std::uint64_t size,
                                              std::optional<ProgressCallback> progress) const {
    // Opened before the request is built, so an unreadable file fails without any network traffic.
    auto file = files::ReadFile::open(path);
    if (!file) return base::Error("Failed to read local file: " + file.error().text);

    std::optional<ProgressReporter> reporter;
    // An optional that holds an empty function counts as no callback.
    if (progress && *progress) reporter = ProgressReporter{*progress, size, 0, std::nullopt};

    Request req;
    req.method = "PUT";
    req.url = std::string(url);
    req.headers = headers;
    req.headers.emplace_back("User-Agent", std::string(user_agent));
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    // Content-Length comes from the stream's size, and the stream sends
    // exactly that many bytes or aborts when the file changed meanwhile.
    req.body = StreamBody{files::exact_file_stream(std::move(*file), size, std::move(reporter)), size};
    auto min = std::chrono::duration_cast<std::chrono::seconds>(s_->options.upload_min_timeout);
    // The limit grows with the size, so a large file on a slow line is not cut off by a fixed
    // timeout.
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(upload_time_limit(size, min));
    auto answer = s_->upload.execute(std::move(req));
    if (auto* err = std::get_if<TransportError>(&answer))
        return base::Error(error_chain_text(*err), std::nullopt, true);
    // Any HTTP status comes back as a response, a 401 included; the caller has to judge it.
    return std::get<Response>(std::move(answer));
}

}  // namespace kestro_vadu::api

/*
 * Sends HTTP requests through libcurl and turns each outcome into a Response or a TransportError
 * with a chain of causes. execute checks the URL and headers, borrows an easy handle from the
 * client's pool, sets its options and runs it. The callbacks on_header, on_write, on_read,
 * on_progress and on_hop work on one Transfer and note there why they stopped; execute reads those
 * notes to word the error, because libcurl's own code does not tell the reasons apart. The
 * remaining functions encode paths and forms, build user agents and examine certificate stores.
 */
#include "api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/url_host.h"
#include "platform/os_version.h"

namespace kestro_vadu::api {

// The distribution's root certificates at build time (embedded by CMake).
std::span<const std::uint8_t> root_certificates_pem();

namespace {

constexpr std::string_view kLogTarget = "kestro_vadu_lib::api::client";
constexpr std::string_view kProduct = "Kestro Vadu/1.0.0";

// libcurl's global set-up has to be done once before handles are used, and clients may be made on
// several threads; call_once covers both.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header names compare without regard to case; folding just A to Z by hand keeps the result
// independent of the locale.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Refuses control characters except tab, and DEL: a line break in a value would end its header
// line and begin another. The unsigned cast matters, because UTF-8 bytes such as 0xC3 are negative
// as signed char and would count as below 32.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 32 && b != '\t') || b == 127;
    });
}

bool valid_header_name(std::string_view n) {
    if (n.empty()) return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               extra.find(c) != std::string_view::npos;
    });
}

// Whether the distribution's certificate store can be read; decided once.
// When it cannot, the built-in roots are used, and the warning says so.
bool system_roots_usable() {
    // A local static runs this once, even with several threads arriving together; the answer then
    // holds until the process ends, and the warning is logged once at most.
    static const bool usable = [] {
        global_init();
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        auto problem = certificate_store_problem(info ? info->cainfo : nullptr, info ? info->capath : nullptr);
        if (!problem) return true;
        base::log::warn(kLogTarget,
                        "[HTTP] The system certificate store cannot be used ({}) — trusting the {} built-in root "
                        "certificates instead",
                        *problem, count_pem_certificates(builtin_root_certificates()));
        return false;
    }();
    return usable;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        // Each field adds at least "=", so an empty out means the first field. The pair {"a b",
        // "1&2"} becomes a+b=1%262.
        if (!out.empty()) out.push_back('&');
        out += form_encode_value(k);
        out.push_back('=');
        out += form_encode_value(v);
    }
    return out;
}

// Checks that the URL is an absolute http or https URL with a host, so that
// nothing is guessed (libcurl would otherwise read "host/path" as http).
std::optional<std::string> url_problem(std::string_view url) {
    // An absolute URI has no fragment, so a URL ending in "#y" is refused as invalid syntax.
    // "host/path" parses as a reference without a scheme and gets the text for relative URLs;
    // "localhost:80/x" parses with the scheme "localhost" and fails the scheme check.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) {
        auto rel = boost::urls::parse_uri_reference(url);
        if (rel && !rel->has_scheme()) return "relative URL without a base";
        return "invalid URL syntax";
    }
    std::string scheme = base::ascii_lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return "URL scheme is not allowed";
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return "empty host";
    // A host a browser refuses ("1.2.3.4.5", one that decodes to "|") would
    // otherwise be looked up as a name of its own.
    if (!base::url_host_of(url)) return "invalid host";
    return std::nullopt;
}

constexpr long kSinkBufferSize = 512 * 1024;
constexpr long kUploadBufferSize = 512 * 1024;

// Everything one request shares with its callbacks, which get it as their user pointer. It lives
// on execute's stack, and the callbacks run during curl_easy_perform, so it needs no lock. A
// callback can only return a code to libcurl; the flags and error texts here say what the code
// meant.
struct Transfer {
    const Request* req = nullptr;
    Response resp;
    // The streamed request body.
    std::string chunk;
    // First byte of chunk not yet sent; equal to chunk.size() when the next piece is due.
    std::size_t chunk_pos = 0;
    bool body_ended = false;
    std::optional<std::string> source_error;
    // The answer's body.
    bool sink_decided = false;
    bool to_sink = false;
    std::optional<std::string> sink_error;
    // The read timeout and the stop request.
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t last_dl = 0, last_ul = 0;
    bool read_timed_out = false;
    bool stopped = false;
    std::optional<std::chrono::milliseconds> read_timeout;
    std::stop_token client_stop;
    // The limits of a body kept in memory.
    std::size_t max_body = kDefaultMaxBody;
    bool over_limit = false;
    bool error_body_cut = false;
    std::optional<std::string> hop_error;
    CURL* curl = nullptr;

    // Settles once whether the answer's body goes to the sink or into memory. accept sees the
    // status and the headers, so this must not run before the headers are complete; on_write calls
    // it at the first body bytes, execute after an answer without any.
    void decide_sink() {
        if (sink_decided) return;
        sink_decided = true;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        resp.status = static_cast<int>(code);
        if (req->sink && req->sink->accept) to_sink = req->sink->accept(resp.status, resp.headers);
    }
};

// Called with one header line at a time. The full len is returned even for a line that is skipped,
// since a smaller number makes libcurl fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    t->last_activity = std::chrono::steady_clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer starts (after a redirect or a 1xx): only the final
        // answer's headers are kept.
        t->resp.headers.clear();
        return len;
    }
    // Splits at the first colon, so a value may contain more of them; the blank line that ends the
    // headers has none and is dropped.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = base::trim(line.substr(colon + 1));
        t->resp.headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
}

// Takes body bytes either to the sink, which has no size limit here, or into memory up to a limit
// that depends on the status. Returning CURL_WRITEFUNC_ERROR ends the transfer, and the field set
// just before tells execute why.
std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t->last_activity = std::chrono::steady_clock::now();
    t->decide_sink();
    if (t->to_sink) {
        auto r = t->req->sink->write(std::string_view(data, len));
        if (!r) {
            t->sink_error = r.error().text;
            return CURL_WRITEFUNC_ERROR;
        }
        return len;
    }
    const bool success = t->resp.status >= 200 && t->resp.status <= 299;
    const std::size_t limit = success ? t->max_body : kMaxErrorBody;
    if (t->resp.body.size() + len > limit) {
        // An error answer is kept cut (its status is what counts); a success
        // answer larger than the call can use fails the request.
        if (success) {
            t->over_limit = true;
        } else {
            // Fills up to the limit exactly: with a limit of 100, 90 bytes held and 20 arriving,
            // the first 10 are kept. The subtraction cannot wrap, because the body never grows
            // past the limit.
            t->resp.body.append(data, limit - t->resp.body.size());
            t->error_body_cut = true;
        }
        return CURL_WRITEFUNC_ERROR;
    }
    t->resp.body.append(data, len);
    return len;
}

// Hands libcurl the streamed body. Returning 0 means the end of the body, which happens when the
// source gave an empty piece and nothing is left; a source error aborts, even if bytes were
// already copied in this call.
std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t room = size * n;
    const auto& stream = std::get<StreamBody>(t->req->body);
    // libcurl sends what one call hands over: filling its whole buffer from
    // several pieces of the body means fewer, larger writes to the socket.
    std::size_t filled = 0;
    while (filled < room) {
        if (t->chunk_pos >= t->chunk.size()) {
            if (t->body_ended) break;
            auto next = stream.next();
            if (!next) {
                t->source_error = next.error().text;
                return CURL_READFUNC_ABORT;
            }
            t->chunk = std::move(*next);
            t->chunk_pos = 0;
            if (t->chunk.empty()) {
                t->body_ended = true;
                break;
            }
        }
        // Copies what fits: with 100 bytes of room left and 300 in the chunk, 100 go now and
        // chunk_pos remembers the rest for the next call.
        std::size_t k = std::min(room - filled, t->chunk.size() - t->chunk_pos);
        std::memcpy(buffer + filled, t->chunk.data() + t->chunk_pos, k);
        t->chunk_pos += k;
        filled += k;
    }
    return filled;
}

// libcurl calls this often during a transfer and about once a second when nothing moves, so a stop
// or a timeout is noticed with that delay. A result other than 0 aborts.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->req->stop.stop_requested() || t->client_stop.stop_requested()) {
        t->stopped = true;
        return 1;
    }
    auto now = std::chrono::steady_clock::now();
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = now;
    }
    // Measures silence, not total time: each header, body piece or change of the counters starts
    // the period again. Uploaded bytes count too, so a long upload that keeps moving does not run
    // into it.
    if (t->read_timeout && now - t->last_activity > *t->read_timeout) {
        t->read_timed_out = true;
        return 1;
    }
    return 0;
}

// Runs once a connection stands and before the request goes out on it, for redirect targets as
// well; check_hop can thus judge the real address before the request is sent there.
int on_hop(void* user, char* primary_ip, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    char* url = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
    auto ok = t->req->check_hop(url != nullptr ? url : "", primary_ip != nullptr ? primary_ip : "");
    if (ok) return CURL_PREREQFUNC_OK;
    t->hop_error = ok.error().text;
    return CURL_PREREQFUNC_ABORT;
}

TransportError sending_error(std::vector<std::string> causes, bool timeout) {
    return TransportError::with_causes("error sending request", causes, timeout);
}

}  // namespace

// ---- small helpers ---------------------------------------------------------

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Links the list from its last entry backwards, so causes[0] ends up directly under text.
// {"invalid URL", "empty host"} under "builder error" reads "builder error: invalid URL: empty
// host" in error_chain_text.
TransportError TransportError::with_causes(std::string text, const std::vector<std::string>& causes, bool timeout) {
    std::shared_ptr<const ErrorChain> chain;
    for (auto it = causes.rbegin(); it != causes.rend(); ++it)
        chain = std::make_shared<const ErrorChain>(ErrorChain{*it, chain});
    return TransportError(std::move(text), std::move(chain), timeout);
}

// Gives an empty view for a status that is not listed, 306 or 425 for example; status_text
// replaces it with a placeholder.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

std::string status_text(int status) {
    std::string_view phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Percent-encodes each byte outside ASCII letters, digits and "-._~", so an id cannot add path
// segments or a query: "a/b?" becomes "a%2Fb%3F". It works on bytes, hence a two-byte UTF-8
// character gives two escapes.
std::string encode_path_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // "." and ".." would be read as dot segments of the path.
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '-' || b == '.' ||
            b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
    return out;
}

// Form encoding keeps ASCII letters, digits and "*-._"; a space becomes "+".
constexpr boost::urls::grammar::lut_chars kFormSafe =
    boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) + boost::urls::grammar::lut_chars("*-._");

std::string form_encode_value(std::string_view text) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    opts.lower_case = false;
    return boost::urls::encode(boost::core::string_view(text.data(), text.size()), kFormSafe, opts);
}

// ---- user agents -----------------------------------------------------------

namespace {
std::string os_text(const std::optional<std::string>& version) {
    return version ? "Linux " + *version : std::string("Linux");
}
}  // namespace

std::string os_version_text_from_release(std::string_view release) {
    return os_text(platform::kernel_version_from_release(release));
}

// Asked from the platform once and kept; one thread initialises the local static while others
// wait.
std::string os_version_text() {
    static const std::string text = os_text(platform::os_version());
    return text;
}

std::string default_user_agent() {
    static const std::string ua = fmt::format("{} ({})", kProduct, os_version_text());
    return ua;
}

std::string user_agent_with_app(const std::optional<std::string>& app_name) {
    if (app_name) {
        std::string_view name = base::trim(*app_name);
        if (!name.empty()) return fmt::format("{} ({}) ({})", kProduct, name, os_version_text());
    }
    return default_user_agent();
}

// ---- clients ---------------------------------------------------------------

// Idle easy handles of one client: a handle keeps its connections alive
// between requests, so reusing it reuses them.
struct HttpClient::Pool {
    // Guards idle alone; a handle that was taken belongs to one request and needs no lock.
    std::mutex mu;
    std::vector<CURL*> idle;

    ~Pool() {
        for (CURL* c : idle) curl_easy_cleanup(c);
    }
    // Takes the handle returned last, whose connections are the most likely to be still open. With
    // none idle, a new one is made outside the lock; the result is null when libcurl cannot make
    // one.
    CURL* take() {
        {
            std::lock_guard lk(mu);
            if (!idle.empty()) {
                CURL* c = idle.back();
                idle.pop_back();
                return c;
            }
        }
        return curl_easy_init();
    }
    // The reset drops the options, and with them pointers into the finished request, but keeps
    // live connections. At most 8 handles wait; a ninth is cleaned up, which closes its
    // connections.
    void give_back(CURL* c) {
        curl_easy_reset(c);
        std::lock_guard lk(mu);
        if (idle.size() < 8) {
            idle.push_back(c);
            return;
        }
        curl_easy_cleanup(c);
    }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)), pool_(std::make_shared<Pool>()) {
    global_init();
}

const HttpSettings& HttpClient::settings() const {
    return settings_;
}

// For callers who need no cause chain: it is flattened into one text, and the error is marked
// retryable.
base::Result<Response> HttpClient::send(Request request) const {
    auto r = execute(std::move(request));
    if (auto* e = std::get_if<TransportError>(&r)) return base::Error(error_chain_text(*e), std::nullopt, true);
    return std::get<Response>(std::move(r));
}

// Nothing goes onto the network before the URL, the headers and the stop requests have been
// checked. From then on the steps are options, body, perform, then reading the result. An HTTP
// error status is an ordinary Response; a TransportError means that no usable answer could be
// delivered.
std::variant<Response, TransportError> HttpClient::execute(Request request) const {
    if (auto problem = url_problem(request.url))
        return TransportError::with_causes("builder error", {"invalid URL", *problem});

    bool has_ua = false, has_ct = false;
    for (const auto& [k, v] : request.headers) {
        if (!valid_header_name(k)) return TransportError::with_causes("builder error", {"invalid HTTP header name"});
        if (!valid_header_value(v))
            return TransportError::with_causes("builder error", {"failed to parse header value"});
        if (iequals(k, "User-Agent")) has_ua = true;
        if (iequals(k, "Content-Type")) has_ct = true;
    }

    CURL* curl = pool_->take();
    if (!curl) return TransportError::with_causes("builder error", {"cannot start a transfer"});
    // Declared before the lists and the MIME form below, so it is destroyed after them: every
    // later return gives the handle back, with the form already freed.
    struct Release {
        Pool* pool;
        CURL* c;
        ~Release() { pool->give_back(c); }
    } release{pool_.get(), curl};

    Transfer t;
    t.req = &request;
    t.curl = curl;
    t.read_timeout = settings_.read_timeout;
    t.client_stop = settings_.stop;
    t.max_body = request.max_body.value_or(settings_.max_body);
    if (request.stop.stop_requested() || settings_.stop.stop_requested())
        return sending_error({"request cancelled"}, false);
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    bool https = base::ascii_lower(request.url.substr(0, 8)) == "https://";
    // A redirect never downgrades an https request to plain http.
    const bool https_redirects = https || request.redirects_https_only;
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https_redirects ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // libcurl keeps a pointer to such a list instead of a copy, so it must live until the transfer
    // is over; the destructor also accepts an empty list.
    struct SList {
        curl_slist* l = nullptr;
        ~SList() { curl_slist_free_all(l); }
        void add(const std::string& line) { l = curl_slist_append(l, line.c_str()); }
    } connect_to;
    if (request.pinned_address) {
        // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", any port of the host
        // kept as it is.
        const std::string& a = *request.pinned_address;
        const std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
        connect_to.add(host + "::" + host + ":");
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.l);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, a.c_str());
    }
    if (request.check_hop) {
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_hop);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
    }
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    if (settings_.ca_file) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file->c_str());
        // Cleared so that the given file alone decides, without the default certificate directory.
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else if (https && !system_roots_usable()) {
        const std::string_view roots = builtin_root_certificates();
        // NOCOPY makes libcurl use the embedded bytes in place; they have to stay valid until the
        // transfer is over.
        curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }

    // The request's own limit goes before the client's; with neither, no overall time limit is set
    // here. The value of upload_timeout arrives this way.
    auto limit = request.timeout ? request.timeout : settings_.timeout;
    if (limit) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    if (settings_.connect_timeout)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
    if (!has_ua && !settings_.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, settings_.user_agent.c_str());

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    // A body streamed to a sink is usually a large download: pieces of up to
    // 512 KiB instead of 16 KiB mean far fewer reads from the socket and calls
    // into the sink, which is what kept such downloads behind the network.
    if (request.sink) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kSinkBufferSize);
    // Progress calls are off by default in libcurl, and they are where silence and stop requests
    // are noticed; a request with neither a read timeout nor a stop token does without them.
    if (settings_.read_timeout || request.stop.stop_possible() || settings_.stop.stop_possible()) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    }

    // Headers: the request's own, then what its body needs.
    SList headers;
    // libcurl takes "Name:" as an order to drop that header; "Name;" is its way to send one with
    // an empty value.
    for (const auto& [k, v] : request.headers) headers.add(v.empty() ? k + ";" : k + ": " + v);
    // Servers under test do not answer "100 Continue"; the body goes at once.
    headers.add("Expect:");

    struct Mime {
        curl_mime* m = nullptr;
        ~Mime() { curl_mime_free(m); }
    } mime;
    std::string fields;  // must outlive the transfer
    const std::string& method = request.method;
    bool is_get = method == "GET", is_post = method == "POST", is_head = method == "HEAD";
    // The form and MIME options make libcurl send POST, so a method such as PUT or PATCH has to be
    // named on top of them.
    auto custom_method = [&] {
        if (!is_get && !is_post) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    };
    auto set_fields = [&](std::string data, std::string_view content_type) {
        fields = std::move(data);
        // libcurl does not copy this data, which is why it was moved to fields first. The size is
        // given separately, so zero bytes in the data do not cut it.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, fields.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fields.size()));
        // libcurl would label bytes without a type as a form.
        if (!has_ct)
            headers.add(content_type.empty() ? std::string("Content-Type:")
                                             : "Content-Type: " + std::string(content_type));
        custom_method();
    };

    if (std::holds_alternative<NoBody>(request.body)) {
        // NOBODY makes a HEAD and lets libcurl expect no body; naming the method alone would leave
        // it waiting for one.
        if (is_head)
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        else if (is_get)
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        else if (method == "POST" || method == "PUT" || method == "PATCH")
            set_fields(std::string(), {});  // an empty body with Content-Length 0
        else
            custom_method();
    } else if (auto* b = std::get_if<BytesBody>(&request.body)) {
        set_fields(b->data, b->content_type);
    } else if (auto* j = std::get_if<JsonBody>(&request.body)) {
        // A text that is not UTF-8 (a name or nonce from outside) cannot be
        // written as JSON: that is this request's error, not an exception.
        std::string text;
        try {
            text = j->value.dump();
        } catch (const nlohmann::json::exception&) {
            return TransportError::with_causes("builder error", {"the JSON body holds text that is not valid UTF-8"});
        }
        set_fields(std::move(text), "application/json");
    } else if (auto* f = std::get_if<FormBody>(&request.body)) {
        set_fields(form_encode(f->fields), "application/x-www-form-urlencoded");
    } else if (auto* mp = std::get_if<MultipartBody>(&request.body)) {
        mime.m = curl_mime_init(curl);
        for (const auto& p : mp->parts) {
            curl_mimepart* part = curl_mime_addpart(mime.m);
            curl_mime_name(part, p.name.c_str());
            if (p.file) {
                // The file is read during the transfer, not here, so it must stay in place until
                // then; an unreadable one is reported early.
                if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK)
                    return TransportError::with_causes("builder error",
                                                       {"cannot read multipart file " + p.file->string()});
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
            }
            // Comes after the file data, because that call sets the part's file name from the path
            // and would replace one given earlier.
            if (p.filename) curl_mime_filename(part, p.filename->c_str());
            if (p.content_type) curl_mime_type(part, p.content_type->c_str());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.m);
        custom_method();
    } else if (auto* s = std::get_if<StreamBody>(&request.body)) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &t);
        // Becomes the Content-Length, so the source has to deliver exactly this many bytes.
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s->size));
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
        if (method != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Set after the body, since set_fields may still have added a Content-Type line.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.l);

    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK && t.error_body_cut) rc = CURLE_OK;  // the error answer stands, its body cut
    // The order matters: a callback's abort reaches this point as a general libcurl code, so the
    // notes in t are asked first and rc is interpreted last.
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        if (t.stopped) return sending_error({"request cancelled"}, false);
        if (t.read_timed_out)
            return sending_error(
                {"operation timed out", fmt::format("no data received for {} ms", t.read_timeout->count())}, true);
        if (t.source_error) return sending_error({"error reading the request body", *t.source_error}, false);
        if (t.hop_error) return sending_error({*t.hop_error}, false);
        if (t.sink_error) return TransportError::with_causes("error decoding response body", {*t.sink_error});
        if (t.over_limit)
            return TransportError::with_causes("error decoding response body",
                                               {fmt::format("answer body larger than {} bytes", t.max_body)});
        if (rc == CURLE_OPERATION_TIMEDOUT) return sending_error({"operation timed out", detail}, true);
        // The request's own scheme was checked above: only a redirect can
        // lead to a scheme that is not allowed.
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && https_redirects)
            return sending_error({"redirect to a non-https address refused", detail}, false);
        // Once body bytes have arrived, a lost connection is an error of the answer, not of
        // sending the request.
        if (t.sink_decided && rc == CURLE_RECV_ERROR)
            return TransportError::with_causes("error decoding response body", {detail});
        return sending_error({detail}, false);
    }
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = static_cast<int>(code);
    // An answer without a body did not reach on_write; accept is asked now, so it sees those
    // answers too.
    if (!t.sink_decided) t.decide_sink();
    char* eff = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t.resp.url = eff;
    return std::move(t.resp);
}

// execute checks the request's headers but not the client's user agent, so that is checked here;
// the builder keeps its settings and can build again.
base::Result<HttpClient> HttpClientBuilder::build() const {
    if (!valid_header_value(settings_.user_agent)) return base::Error("failed to parse header value");
    return HttpClient(settings_);
}

HttpClientBuilder base_http_client_builder() {
    HttpSettings s;
    s.user_agent = default_user_agent();
    return HttpClientBuilder(std::move(s));
}

// One usable source is enough, and the file is asked first. The directory needs read and search
// permission, to be listed and entered. When both fail, the file is the one named.
std::optional<std::string> certificate_store_problem(const char* ca_file, const char* ca_path) {
    if (ca_file && ::access(ca_file, R_OK) == 0) return std::nullopt;
    if (ca_path && ::access(ca_path, R_OK | X_OK) == 0) return std::nullopt;
    if (ca_file) return fmt::format("cannot read {}", ca_file);
    if (ca_path) return fmt::format("cannot read {}", ca_path);
    return "no certificate store configured";
}

std::string_view builtin_root_certificates() {
    auto bytes = root_certificates_pem();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::size_t count_pem_certificates(std::string_view pem) {
    std::size_t n = 0;
    for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++n;
    return n;
}

std::string error_chain_text(const ErrorChain& error) {
    std::string out = error.text;
    for (const ErrorChain* cause = error.cause.get(); cause; cause = cause->cause.get()) {
        // A cause whose text already occurs in out adds nothing: "a: b" followed by the cause "b"
        // stays "a: b".
        if (out.find(cause->text) != std::string::npos) continue;  // the empty text is always found
        out += ": ";
        out += cause->text;
    }
    return out;
}

}  // namespace kestro_vadu::api

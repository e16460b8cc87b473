// What the HTTP layer refuses to do for a server: wait past a stop, hold
// answers of any size, send secrets on along redirects, step down from TLS,
// or throw on text that is not UTF-8.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/http.h"
#include "base/tasks.h"
#include "support/fake_server.h"
#include "support/fake_tls_server.h"
#include "support/silent_server.h"

namespace kestro_vadu::api {
namespace {

using testing::FakeServer;
using testing::Reply;
using namespace std::chrono_literals;

// Flattens either outcome into one string, so that a single comparison covers both and a failure
// prints what came instead. A Response turns into "answer 200" or the like, which matches none of
// the error texts expected below.
std::string chain_of(const std::variant<Response, TransportError>& r) {
    if (const auto* e = std::get_if<TransportError>(&r)) return error_chain_text(*e);
    return "answer " + std::to_string(std::get<Response>(r).status);
}

TEST(HttpStop, the_clients_stop_token_ends_a_stalled_request_at_once) {
    testing::SilentServer server;
    base::TaskRuntime runtime;
    HttpSettings s;
    s.stop = runtime.stop_token();
    HttpClient client(s);
    std::variant<Response, TransportError> result;
    runtime.spawn("stalled", [&](std::stop_token) {
        Request r;
        r.url = server.base_url() + "/stall";
        result = client.execute(r);
    });
    std::this_thread::sleep_for(300ms);  // the request is waiting for its answer

    // The clock runs over the whole of stop(), which has to end the stalled call. The next lines
    // read result without a lock, so the test relies on stop() having waited for the task that
    // writes it.
    const auto start = std::chrono::steady_clock::now();
    runtime.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(chain_of(result), "error sending request: request cancelled");

    // Once stopped, a client sends nothing more.
    FakeServer live;
    // This server would answer, so an empty request list shows that the client gave up before
    // sending, not that nobody replied. The client is the same one as above and still holds the
    // stopped token.
    live.on("GET", "/x", Reply::json(200, "{}"));
    Request again;
    again.url = live.base_url() + "/x";
    EXPECT_EQ(chain_of(client.execute(again)), "error sending request: request cancelled");
    EXPECT_EQ(live.requests().size(), 0u);
}

TEST(HttpLimits, answers_are_kept_only_up_to_what_the_call_can_use) {
    FakeServer server;
    server.on("GET", "/big", Reply{200, std::string(300'000, 'x'), "text/plain", {}, {}});
    server.on("GET", "/refused", Reply{500, std::string(300'000, 'e'), "text/plain", {}, {}});
    HttpSettings s;
    // The limit for calls that set none of their own. The 300,000 byte answer exceeds it and
    // becomes an error; with the request's own max_body of 400,000 the same answer passes whole.
    s.max_body = 100'000;
    HttpClient client(s);

    Request big;
    big.url = server.base_url() + "/big";
    EXPECT_EQ(chain_of(client.execute(big)), "error decoding response body: answer body larger than 100000 bytes");
    big.max_body = 400'000;  // a call that expects more says so
    EXPECT_EQ(std::get<Response>(client.execute(big)).body.size(), 300'000u);

    // An error answer keeps its status; its body is cut to what texts quote.
    Request refused;
    refused.url = server.base_url() + "/refused";
    // This body is three times the client's limit too, yet the result is a Response and no
    // TransportError: for a refusal, the status matters more to the caller than a complete body.
    auto answer = client.execute(refused);
    ASSERT_TRUE(std::holds_alternative<Response>(answer)) << chain_of(answer);
    EXPECT_EQ(std::get<Response>(answer).status, 500);
    EXPECT_EQ(std::get<Response>(answer).body, std::string(kMaxErrorBody, 'e'));
}

std::string gzip(const std::string& data) {
    z_stream z{};
    // In zlib, window bits of 31 mean 15, the largest window, plus 16, which asks for a gzip
    // header and trailer instead of the zlib ones. The answer is labelled gzip, so the wrapper has
    // to fit.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives an upper limit for the packed size, so one deflate call with Z_FINISH has
    // room for everything. It depends on the parameters set by deflateInit2 and so comes after it;
    // total_out then gives the real length.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(HttpLimits, a_compressed_answer_is_limited_by_its_decoded_size) {
    // 20 MB of zeros, gzip-compressed to about 20 KB.
    const std::string packed = gzip(std::string(20'000'000, '\0'));
    // Keeps the test meaningful: the packed bytes lie far below the limit of 1,000,000 set further
    // down, so only counting the 20,000,000 decoded bytes can trigger the error.
    ASSERT_LT(packed.size(), 100'000u);
    FakeServer server;
    server.on("GET", "/bomb", Reply{200, packed, "application/octet-stream", {{"Content-Encoding", "gzip"}}, {}});
    HttpSettings s;
    s.max_body = 1'000'000;
    HttpClient client(s);
    Request r;
    r.url = server.base_url() + "/bomb";
    r.headers = {{"Accept-Encoding", "gzip"}};
    EXPECT_EQ(chain_of(client.execute(r)), "error decoding response body: answer body larger than 1000000 bytes");
}

TEST(HttpRedirects, a_request_carrying_a_secret_does_not_follow_a_redirect) {
    // A second loopback address makes the redirect lead to another host, and its own request list
    // shows whether anything arrived there.
    FakeServer elsewhere("127.0.0.2");
    elsewhere.on("POST", "/steal", Reply::json(200, "{}"));
    FakeServer platform;
    // A 307 tells the client to repeat the same method and body at the new address, so following
    // it would post the refresh token to the other server.
    platform.on("POST", "/oauth2/token",
                Reply{307, "", "text/plain", {{"Location", elsewhere.base_url() + "/steal"}}, {}});
    HttpClient client{HttpSettings{}};

    Request r;
    r.method = "POST";
    r.url = platform.base_url() + "/oauth2/token";
    r.body = FormBody{{{"refresh_token", "secret-1"}}};
    // With redirects off, the 307 itself is the answer: it comes back as a Response with its
    // status, and the caller decides what it means.
    r.follow_redirects = false;
    auto answer = client.execute(r);
    ASSERT_TRUE(std::holds_alternative<Response>(answer)) << chain_of(answer);
    EXPECT_EQ(std::get<Response>(answer).status, 307);
    EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST(HttpRedirects, https_is_never_redirected_to_plain_http) {
    FakeServer plain;
    plain.on("GET", "/file", Reply::json(200, R"({"ok":true})"));
    // A complete raw answer. Content-Length: 0 together with Connection: close lets the client
    // finish reading at once, so that the redirect is all it has left to act on.
    testing::FakeTlsServer tls("HTTP/1.1 302 Found\r\nLocation: " + plain.base_url() +
                               "/file\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    HttpSettings s;
    // Without this CA the handshake would fail, which is a TransportError as well, and the first
    // expectation would hold for the wrong reason.
    s.ca_file = tls.ca_file();
    HttpClient client(s);

    // The request does not set redirects_https_only; the step from https to http is refused
    // without it.
    Request r;
    r.url = tls.base_url() + "/file";
    auto answer = client.execute(r);
    EXPECT_TRUE(std::holds_alternative<TransportError>(answer)) << chain_of(answer);
    EXPECT_EQ(tls.requests(), 1);  // TLS itself worked: the redirect was what failed
    EXPECT_EQ(plain.requests().size(), 0u);
}

TEST(HttpBodies, a_json_body_with_text_that_is_not_utf8_is_an_error_not_an_exception) {
    FakeServer server;
    server.on("POST", "/ping", Reply::json(200, "{}"));
    HttpClient client{HttpSettings{}};
    Request r;
    r.method = "POST";
    r.url = server.base_url() + "/ping";
    // The bytes 0xFF and 0xFE never occur in valid UTF-8. nlohmann::json stores such a string
    // without complaint and by default throws only when it is serialized, so the exception arises
    // inside execute(), which has to turn it into an error.
    r.body = JsonBody{nlohmann::json{{"nonce", std::string("n\xff\xfe")}}};
    std::variant<Response, TransportError> answer;
    ASSERT_NO_THROW(answer = client.execute(r));
    EXPECT_EQ(chain_of(answer), "builder error: the JSON body holds text that is not valid UTF-8");
    EXPECT_EQ(server.count("POST", "/ping"), 0u);
}

TEST(HttpTrust, the_certificate_store_is_used_when_it_can_be_read) {
    // Either a readable file or a readable folder is enough, so the second row passes despite its
    // missing file. The first two rows read real system paths and need a machine that keeps its
    // certificates there.
    const struct {
        const char* file;
        const char* folder;
        std::optional<std::string> problem;
    } cases[] = {
        {"/etc/ssl/certs/ca-certificates.crt", nullptr, std::nullopt},
        {"/nonexistent/ca.pem", "/etc/ssl/certs", std::nullopt},
        {"/nonexistent/ca.pem", nullptr, "cannot read /nonexistent/ca.pem"},
        {nullptr, "/nonexistent/certs", "cannot read /nonexistent/certs"},
        {nullptr, nullptr, "no certificate store configured"},
    };
    // The dash replaces a null pointer in the message, because streaming a null C string is
    // undefined.
    for (const auto& c : cases)
        EXPECT_EQ(certificate_store_problem(c.file, c.folder), c.problem)
            << (c.file ? c.file : "-") << " " << (c.folder ? c.folder : "-");
}

TEST(HttpTrust, the_built_in_roots_are_the_distributions_certificates) {
    const std::string_view pem = builtin_root_certificates();
    // Every certificate of the bundle reads as one.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::size_t read = 0;
    // The reader returns null at the end of the data and also at the first block it cannot parse.
    // A broken certificate therefore ends the loop early and leaves read below the count taken
    // from the text.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++read;
        X509_free(cert);
    }
    BIO_free(bio);
    // Guards against an empty bundle, for which both counts would be zero and the comparison below
    // would pass.
    EXPECT_GT(read, 100u);
    EXPECT_EQ(read, count_pem_certificates(pem));
}

}  // namespace
}  // namespace kestro_vadu::api

/*
 * Sends requests through HttpClient to fake servers and checks both ends: what the server recorded
 * and what the caller got back. Replies are registered first, then the request goes out through
 * execute(), which returns a Response or a TransportError, or through send(), whose error carries
 * a finished text and a retryable mark. For execute(), error_chain_text joins the error and its
 * causes into one line, and many expectations compare that line or its start. The text helpers for
 * statuses, path segments and user agents are tested without a server.
 */
#include "api/http.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/dead_port.h"
#include "support/fake_server.h"
#include "support/scoped_env.h"

namespace kestro_vadu::api {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using namespace std::chrono_literals;

// Takes the settings by value and overwrites their user agent, so that tests can expect a fixed
// header whatever system they run on. Timeouts and other settings pass through unchanged.
HttpClient plain_client(HttpSettings s = {}) {
    s.user_agent = "test-agent/1";
    return HttpClient(std::move(s));
}

TEST(HttpTexts, StatusTextsUseOurReasonPhrases) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(423), "423 Locked");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    // A code without a known phrase still yields its number, followed by a placeholder.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Letters, digits and - _ . ~ pass; other bytes become a percent sign and two uppercase hex
// digits, so the two bytes of one accented letter give two escapes. A segment that is just ".."
// gets its dots encoded, because it would otherwise mean the parent folder. In "../x" the encoded
// slash already makes one ordinary name, so the dots stay.
TEST(HttpTexts, PathSegmentsCannotEscapeTheirPlace) {
    EXPECT_EQ(encode_path_segment("42"), "42");
    EXPECT_EQ(encode_path_segment("a-b_c.d~e"), "a-b_c.d~e");
    EXPECT_EQ(encode_path_segment("1?all"), "1%3Fall");
    EXPECT_EQ(encode_path_segment("../x"), "..%2Fx");
    EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
    EXPECT_EQ(encode_path_segment("a b#c"), "a%20b%23c");
    EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
}

// The version is the leading run of digits and dots without a dot at its end: "6.1.0-18-amd64"
// stops at the first dash, and "5.15.0.1." loses its last dot. A release that starts with no digit
// leaves the bare system name.
TEST(UserAgent, OperatingSystemTextComesFromTheKernelRelease) {
    EXPECT_EQ(os_version_text_from_release("6.1.0-18-amd64"), "Linux 6.1.0");
    EXPECT_EQ(os_version_text_from_release("5.15.0.1."), "Linux 5.15.0.1");
    EXPECT_EQ(os_version_text_from_release("rolling"), "Linux");
    EXPECT_EQ(os_version_text_from_release(""), "Linux");
    // The real kernel differs between machines, so only the start of the text is checked; rfind
    // with position 0 is a prefix test.
    EXPECT_EQ(os_version_text().rfind("Linux", 0), 0u);
}

TEST(UserAgent, ApplicationNameGoesBetweenProductAndSystem) {
    std::string os = os_version_text();
    EXPECT_EQ(default_user_agent(), "Kestro Vadu/1.0.0 (" + os + ")");
    EXPECT_EQ(user_agent_with_app(std::nullopt), default_user_agent());
    EXPECT_EQ(user_agent_with_app(""), default_user_agent());
    // The name is trimmed before it is judged, so one made of blanks counts as absent and leaves
    // no empty parentheses. Spaces inside a name stay.
    EXPECT_EQ(user_agent_with_app(" \t "), default_user_agent());
    EXPECT_EQ(user_agent_with_app("  Text Editor "), "Kestro Vadu/1.0.0 (Text Editor) (" + os + ")");
}

TEST(HttpClient, UrlsThatAreNotAbsoluteHttpAreRefusedBeforeSending) {
    auto client = plain_client();
    // Each address breaks a different rule or a variant of one: no scheme, two schemes other than
    // http, no host, an IPv4 address with five parts, a host whose %7C decodes to a forbidden bar,
    // and an address part above 255.
    for (const char* url : {"files.example.com/api/x", "ftp://127.0.0.1/x", "file:///etc/passwd", "http://",
                            "http://1.2.3.4.5/x", "https://a%7Cb/x", "http://127.0.0.256/x"}) {
        Request r;
        r.url = url;
        auto res = client.execute(r);
        ASSERT_TRUE(std::holds_alternative<TransportError>(res)) << url;
        // Only the common start is compared, since the detail after it depends on the address. The
        // relative URL below has its full text checked.
        EXPECT_EQ(error_chain_text(std::get<TransportError>(res)).rfind("builder error: invalid URL", 0), 0u) << url;
    }
    Request r;
    r.url = "files.example.com/x";
    auto res = client.execute(r);
    EXPECT_EQ(error_chain_text(std::get<TransportError>(res)),
              "builder error: invalid URL: relative URL without a base");
}

TEST(HttpClient, SendsBodiesOfEachKind) {
    FakeServer server;
    server.on("POST", "/echo", Reply::json(200, "{}"));
    server.on("PUT", "/echo", Reply::json(200, "{}"));
    auto client = plain_client();

    Request json;
    json.method = "POST";
    json.url = server.base_url() + "/echo";
    // nlohmann::json keeps object keys sorted, so "a" goes out before "z" although it is given
    // second. The expected body below relies on that.
    json.body = JsonBody{nlohmann::json{{"z", 1}, {"a", "b"}}};
    ASSERT_TRUE(client.send(json));

    Request form;
    form.method = "POST";
    form.url = server.base_url() + "/echo";
    // The value holds a space, an ampersand and an equals sign. Unencoded, "b&c=d" would split
    // into a second field named c; encoded as a+b%26c%3Dd it stays one value, and the fields keep
    // their given order.
    form.body = FormBody{{{"grant_type", "refresh_token"}, {"refresh_token", "a b&c=d"}, {"client_id", "x"}}};
    ASSERT_TRUE(client.send(form));

    // A request without a body must not announce a type for it, even with a method that usually
    // carries one.
    Request none;
    none.method = "PUT";
    none.url = server.base_url() + "/echo";
    ASSERT_TRUE(client.send(none));

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].body, R"({"a":"b","z":1})");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("User-Agent"), "test-agent/1");
    EXPECT_EQ(reqs[1].body, "grant_type=refresh_token&refresh_token=a+b%26c%3Dd&client_id=x");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[1].param("refresh_token"), "a b&c=d");
    EXPECT_EQ(reqs[2].body, "");
    EXPECT_FALSE(reqs[2].has_header("Content-Type"));
}

TEST(HttpClient, StreamedBodiesAnnounceTheirSizeAndStopOnASourceError) {
    FakeServer server;
    server.on("PUT", "/up", Reply::json(201, "{}"));
    auto client = plain_client();

    // The lambda hands out one piece per call and shares its position through the pointer, so
    // copies of the source continue at the same place. The vector ends with the empty piece: a
    // fourth call would index past its end.
    auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"hello ", "world", ""});
    auto idx = std::make_shared<std::size_t>(0);
    Request ok;
    ok.method = "PUT";
    ok.url = server.base_url() + "/up";
    ok.headers = {{"Content-Type", "application/octet-stream"}};
    // The 11 is the sum of both pieces, 6 for "hello " and 5 for "world". Because the size is
    // known beforehand, it goes out as Content-Length and no chunked encoding is needed.
    ok.body = StreamBody{[pieces, idx]() -> base::Result<std::string> { return (*pieces)[(*idx)++]; }, 11};
    auto res = client.send(ok);
    ASSERT_TRUE(res) << res.error().text;
    EXPECT_EQ(res->status, 201);
    auto got = server.requests_to("PUT", "/up");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "hello world");
    EXPECT_EQ(got[0].header("Content-Length"), "11");
    EXPECT_FALSE(got[0].has_header("Transfer-Encoding"));

    // The copy keeps method, address and headers; only the source changes. Its error has to end
    // the upload and to appear, with its own words, as the last cause in the chain.
    Request bad = ok;
    bad.body = StreamBody{[]() -> base::Result<std::string> { return base::Error("disk vanished"); }, 5};
    auto failed = client.execute(bad);
    ASSERT_TRUE(std::holds_alternative<TransportError>(failed));
    EXPECT_EQ(error_chain_text(std::get<TransportError>(failed)),
              "error sending request: error reading the request body: disk vanished");
}

TEST(HttpClient, SinkTakesAcceptedBodiesAndErrorBodiesStayInTheAnswer) {
    FakeServer server;
    std::string big(300'000, 'x');
    // A repeating alphabet instead of one letter, so that a lost or swapped chunk shows up in the
    // comparison. With equal bytes only the length could differ.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    server.on("GET", "/file", Reply{200, big, "application/octet-stream", {}, {}});
    server.on("GET", "/missing", Reply::json(404, R"({"error":"gone"})"));
    auto client = plain_client();

    // Builds a request whose body goes to a sink. The lambdas hold plain pointers, so the string
    // and the status variable have to outlive the request and its sending.
    auto make = [&](const std::string& path, std::string* into, int* accepted_status) {
        Request r;
        r.url = server.base_url() + path;
        // The first callback sees status and headers before the body and decides where it goes. If
        // it returns true, the second callback gets the data and the answer's body stays empty; if
        // false, the body is kept in the answer, so the caller can still read the error.
        r.sink = BodySink{[accepted_status](int status, const Headers&) {
                              *accepted_status = status;
                              return status == 200;
                          },
                          [into](std::string_view data) -> base::Result<void> {
                              into->append(data);
                              return {};
                          }};
        return r;
    };
    std::string written;
    int seen = 0;
    auto ok = client.send(make("/file", &written, &seen));
    ASSERT_TRUE(ok);
    EXPECT_EQ(seen, 200);
    EXPECT_EQ(written, big);
    EXPECT_TRUE(ok->body.empty());

    std::string nothing;
    auto missing = client.send(make("/missing", &nothing, &seen));
    ASSERT_TRUE(missing);
    EXPECT_EQ(seen, 404);
    EXPECT_TRUE(nothing.empty());
    EXPECT_EQ(missing->body, R"({"error":"gone"})");

    Request failing = make("/file", &written, &seen);
    // The sink accepts the 200 and then fails on the first write. That ends the call with a
    // transport error, although the server answered properly, because the data did not reach its
    // destination.
    failing.sink->write = [](std::string_view) -> base::Result<void> { return base::Error("disk full"); };
    auto aborted = client.execute(failing);
    ASSERT_TRUE(std::holds_alternative<TransportError>(aborted));
    EXPECT_EQ(error_chain_text(std::get<TransportError>(aborted)), "error decoding response body: disk full");
}

TEST(HttpClient, OverallTimeoutEndsASlowAnswer) {
    FakeServer server;
    // The server holds its answer for 1500 ms and the client gives up after 200 ms. The limit of
    // 1000 ms checked below lies between them, with room for a slow machine, and proves that the
    // client did not wait for the answer.
    server.on("GET", "/slow", Reply{200, "late", "text/plain", {}, 1500ms});
    HttpSettings s;
    s.timeout = 200ms;
    auto client = plain_client(s);
    Request r;
    r.url = server.base_url() + "/slow";
    auto start = std::chrono::steady_clock::now();
    auto res = client.execute(r);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(std::holds_alternative<TransportError>(res));
    const auto& err = std::get<TransportError>(res);
    EXPECT_TRUE(err.timed_out);
    EXPECT_NE(error_chain_text(err).find("operation timed out"), std::string::npos);
    EXPECT_LT(took, 1000ms);
}

TEST(HttpClient, ReadTimeoutEndsAWaitForTheAnswerHead) {
    FakeServer server;
    server.on("GET", "/stall", Reply{200, "late", "text/plain", {}, 2500ms});
    HttpSettings s;
    s.read_timeout = 1000ms;
    auto client = plain_client(s);
    Request r;
    r.url = server.base_url() + "/stall";
    auto res = client.execute(r);
    ASSERT_TRUE(std::holds_alternative<TransportError>(res));
    EXPECT_TRUE(std::get<TransportError>(res).timed_out);
    // The text names the idle limit, which shows that this limit ended the wait and not the
    // overall timeout, whose text is "operation timed out".
    EXPECT_NE(error_chain_text(std::get<TransportError>(res)).find("no data received for 1000 ms"), std::string::npos);
}

TEST(HttpClient, ConnectionFailureIsATransportError) {
    int port;
    {
        // Takes a free port and gives it up again when the block ends, which leaves an address
        // where nothing listens.
        FakeServer gone;
        port = gone.port();
    }
    auto client = plain_client();
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
    auto res = client.send(r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().retryable);
    EXPECT_EQ(res.error().text.rfind("error sending request: ", 0), 0u) << res.error().text;
}

TEST(HttpClient, RedirectsToPlainHttpAreRefusedWhenOnlyHttpsMayFollow) {
    FakeServer server;
    server.on("GET", "/old", Reply{302, "", "text/plain", {{"Location", server.base_url() + "/new"}}, {}});
    server.on("GET", "/new", Reply{200, "moved here", "text/plain", {}, {}});
    auto client = plain_client();
    Request r;
    r.url = server.base_url() + "/old";
    auto followed = client.send(r);
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(followed->body, "moved here");

    // The same request went through with the default, so the flag alone makes the difference. The
    // count at the end stays at 1 from that first round: the second one asked /old again but never
    // reached /new.
    r.redirects_https_only = true;
    auto refused = client.send(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text.rfind("error sending request: redirect to a non-https address refused", 0), 0u)
        << refused.error().text;
    EXPECT_EQ(server.count("GET", "/new"), 1u);
}

TEST(HttpClient, EveryHopIsCheckedBeforeItsRequestGoesOut) {
    FakeServer server;
    server.on("GET", "/old", Reply{302, "", "text/plain", {{"Location", server.base_url() + "/new"}}, {}});
    server.on("GET", "/new", Reply{200, "moved here", "text/plain", {}, {}});
    auto client = plain_client();
    std::vector<std::pair<std::string, std::string>> hops;
    Request r;
    r.url = server.base_url() + "/old";
    // Called for the first address and again for the redirect target, each time with the URL and
    // the numeric address to connect to. An error returned here becomes the cause in the result,
    // word for word.
    r.check_hop = [&](std::string_view url, std::string_view address) -> base::Result<void> {
        hops.emplace_back(url, address);
        if (url.ends_with("/new")) return base::Error("not this one");
        return {};
    };
    auto refused = client.send(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "error sending request: not this one");
    EXPECT_EQ(hops, (std::vector<std::pair<std::string, std::string>>{{server.base_url() + "/old", "127.0.0.1"},
                                                                      {server.base_url() + "/new", "127.0.0.1"}}));
    EXPECT_EQ(server.count("GET", "/old"), 1u);
    // The second hop appears in the list but not at the server, so the check ran before the
    // request was sent.
    EXPECT_EQ(server.count("GET", "/new"), 0u);
}

TEST(HttpClient, APinnedAddressIsReachedWithoutTheProxy) {
    FakeServer server;
    server.on("GET", "/x", Reply{200, "direct", "text/plain", {}, {}});
    testing::DeadPort proxy;
    testing::ScopedEnv env("http_proxy", proxy.base_url());
    auto client = plain_client();
    Request r;
    r.url = server.base_url() + "/x";
    // The control half of the test: it must fail to show that the client does honour http_proxy.
    // Otherwise the success below would say nothing about the pinned address.
    ASSERT_FALSE(client.send(r)) << "the proxy is in the way";
    r.pinned_address = "127.0.0.1";
    auto direct = client.send(r);
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(direct->body, "direct");
}

TEST(HttpClient, ControlCharactersInHeadersAreRefused) {
    FakeServer server;
    auto client = plain_client();
    Request r;
    r.url = server.base_url() + "/x";
    // Sent as it is, the line break would end the Authorization header and start a second one,
    // X-Evil. The value is refused while the request is built, so the server sees nothing.
    r.headers = {{"Authorization", "Bearer a\r\nX-Evil: 1"}};
    auto res = client.execute(r);
    ASSERT_TRUE(std::holds_alternative<TransportError>(res));
    EXPECT_EQ(error_chain_text(std::get<TransportError>(res)), "builder error: failed to parse header value");
    EXPECT_TRUE(server.requests().empty());
    // The builder applies the same rule to the user agent, and build() already fails, before there
    // is a client.
    EXPECT_FALSE(HttpClientBuilder().user_agent("bad\nagent").build());
}

TEST(ErrorChainText, appends_causes_not_already_contained) {
    // Builds the chain from the last text to the first, because each node is const and needs its
    // successor when it is made. The list must not be empty, as the head is copied out at the end;
    // the copy keeps the remaining nodes alive through its shared pointer.
    auto chain = [](std::vector<std::string> texts) {
        std::shared_ptr<const ErrorChain> next;
        for (auto it = texts.rbegin(); it != texts.rend(); ++it)
            next = std::make_shared<const ErrorChain>(ErrorChain{*it, next});
        return *next;
    };
    struct Case {
        std::vector<std::string> texts;
        const char* expected;
    };
    // A cause is added only if the text joined so far does not contain it. From A, B, A comes "A:
    // B", which already holds the last A. An empty cause is contained in any text and drops out.
    // "tls handshake" is added after "x: tls: handshake", since the colon between the words
    // prevents a match.
    const Case cases[] = {
        {{"A"}, "A"},
        {{"A", "B", "A"}, "A: B"},
        {{"error sending request", "connection refused"}, "error sending request: connection refused"},
        {{"error sending request: connection refused", "connection refused"},
         "error sending request: connection refused"},
        {{"top", "", "inner"}, "top: inner"},
        {{"x", "tls", "handshake", "tls handshake"}, "x: tls: handshake: tls handshake"},
        {{"a", "b", "a: b"}, "a: b"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_chain_text(chain(c.texts)), c.expected) << c.texts.front();
}

}  // namespace
}  // namespace kestro_vadu::api

/*
 * Feeds raw bytes to the HTTP request parser and checks the parsed request or the exact error
 * text. The parser collects the head up to the blank line, decodes it, and then takes as many body
 * bytes as Content-Length declares. Most tests use read_http_request_from, which runs a whole byte
 * string through in one call. Two drive RequestReader directly with feed, next_read_size and
 * fail_read, and take the result once the state is Done.
 */
#include "bridge/request_reader.h"

#include <gtest/gtest.h>

namespace kestro_vadu::bridge {
namespace {

// Extra header lines must bring their own CRLF, because the one added at the end closes the head.
std::string get(std::string extra_head = "") {
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + extra_head + "\r\n";
}

TEST(RequestReader, Failures) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    // An offset in an encoding error counts from the start of the head: "GET / HTTP/1.1" with its
    // CRLF is 16 bytes and "X: " 3 more, hence index 19. That sequence is called incomplete, not
    // invalid, because the blank line is cut off before decoding and the text ends there. A
    // leading empty line is not skipped; it is read as a request line without a method. A declared
    // length one byte over 1 MiB fails without waiting for the body.
    const Case cases[] = {
        {"", "Connection closed before request was complete"},
        {"GET /health HTTP/1.1\r\nHost: x\r\n", "Connection closed before request was complete"},
        // LF alone never ends the head.
        {"GET /health HTTP/1.1\nHost: x\n\n", "Connection closed before request was complete"},
        {std::string(kMaxHeadBytes, 'a'), "Request headers too large"},
        {"\r\nGET / HTTP/1.1\r\n\r\n", "Missing HTTP method"},
        {" \t \r\n\r\n", "Missing HTTP method"},
        {"\r\n\r\n", "Missing HTTP method"},
        {"GET\r\n\r\n", "Missing request target"},
        {"GET /\xFF HTTP/1.1\r\n\r\n", "Invalid request encoding: invalid utf-8 sequence of 1 bytes from index 5"},
        {"GET /\xE2\x82 HTTP/1.1\r\n\r\n", "Invalid request encoding: invalid utf-8 sequence of 2 bytes from index 5"},
        {"GET / HTTP/1.1\r\nX: \xE2\x82\r\n\r\n",
         "Invalid request encoding: incomplete utf-8 byte sequence from index 19"},
        {"POST /open HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "Request body too large"},
        {"POST /open HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", "Connection closed while reading request body"},
    };
    for (const auto& c : cases) {
        auto r = read_http_request_from(c.bytes);
        ASSERT_FALSE(r.ok()) << c.bytes;
        EXPECT_EQ(r.error().text, c.error) << c.bytes;
    }
}

TEST(RequestReader, RequestLineTargetAndHeaders) {
    // Any run of blanks or tabs separates the parts of the request line, and surplus parts are
    // ignored. Header names are trimmed and lower-cased, so the second content-type replaces the
    // first. A line without a colon is dropped, while one with an empty name is kept.
    auto r = read_http_request_from(
        "GeT\t  /open?file=1&file=2&x&%41=b+c?d  HTTP/1.1 extra\r\n"
        "Content-TYPE : text/plain\r\n"
        "no colon here\r\n"
        ": empty name\r\n"
        "  content-type:   application/json  \r\n"
        "Origin: https://a.example:1/x\r\n\r\n");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->method, "GeT");
    EXPECT_EQ(r->path, "/open");
    // The last "file" wins, "%41" decodes to "A", and the second "?" belongs to the value because
    // the target is split at the first one.
    EXPECT_EQ(r->query, (QueryMap{{"file", "2"}, {"x", ""}, {"A", "b c?d"}}));
    EXPECT_EQ(r->headers,
              (std::map<std::string, std::string>{
                  {"content-type", "application/json"}, {"", "empty name"}, {"origin", "https://a.example:1/x"}}));

    for (const char* target : {"/health?", "/health"}) {
        auto t = read_http_request_from(std::string("GET ") + target + "\r\n\r\n");  // no version needed
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->path, "/health");
        EXPECT_TRUE(t->query.empty());
    }
}

TEST(RequestReader, DeclaredLengthRules) {
    struct Case {
        const char* length;
        std::string body;
    };
    const std::string sent = "123456789012345";
    // Fifteen bytes are sent, so an accepted 12 must cut the body short. A plus sign and leading
    // zeros are accepted. A value that is no number, or that overflows like 2 to the power of 64,
    // means no body and is not an error.
    const Case cases[] = {
        {"12", "123456789012"},
        {"+12", "123456789012"},
        {"012", "123456789012"},
        {"-12", ""},
        {"", ""},
        {"1 2", ""},
        {"12a", ""},
        {"18446744073709551616", ""},
        {"+", ""},
        {"0", ""},
    };
    for (const auto& c : cases) {
        // The second header replaces the first before it is parsed. An unusable second value
        // therefore gives an empty body and does not fall back to the 1.
        auto r = read_http_request_from(
            "POST /open HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: " + std::string(c.length) + "\r\n\r\n" + sent);
        ASSERT_TRUE(r.ok()) << c.length;
        EXPECT_EQ(r->body, c.body) << c.length;
    }
    // Without a Content-Length a body is not read at all.
    auto none = read_http_request_from("POST /open HTTP/1.1\r\n\r\n{\"fileId\":\"1\"}");
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->body, "");
    // Bytes that are not UTF-8 pass in the body.
    auto binary = read_http_request_from("POST /open HTTP/1.1\r\nContent-Length: 2\r\n\r\n\xFF\xFE");
    ASSERT_TRUE(binary.ok());
    EXPECT_EQ(binary->body, "\xFF\xFE");
}

TEST(RequestReader, LimitsAndReadBoundaries) {
    // The head may fill the 64 KiB exactly, terminator included.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    head += std::string(kMaxHeadBytes - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), kMaxHeadBytes);
    EXPECT_TRUE(read_http_request_from(head).ok());

    // The largest body is read whole, in reads of at most 8 KiB.
    std::string body(kMaxBodyBytes, 'b');
    RequestReader reader;
    // Two body bytes arrive together with the head and must count towards the length, so the loop
    // goes on from offset 2.
    reader.feed("POST /open HTTP/1.1\r\nContent-Length: 1048576\r\n\r\nbb");
    std::size_t reads = 0;
    for (std::size_t off = 2; reader.state() == RequestReader::State::Body; ++reads) {
        const std::size_t n = reader.next_read_size();
        ASSERT_LE(n, kBodyReadBytes);
        ASSERT_LE(n, body.size() - off);  // never past the declared length
        reader.feed(std::string_view(body).substr(off, n));
        off += n;
    }
    ASSERT_EQ(reader.state(), RequestReader::State::Done);
    EXPECT_EQ(reader.take().body.size(), kMaxBodyBytes);
    // After the first two bytes 1,048,574 remain: 127 full reads of 8,192 bytes and a last one of
    // 8,190.
    EXPECT_EQ(reads, 128u);

    // A terminator split across reads, and byte-by-byte delivery.
    for (std::size_t size : {1u, 2u, 3u, 17u}) {
        auto r = read_http_request_from(get("X: y\r\n") + "tail", size);
        ASSERT_TRUE(r.ok()) << size;
        EXPECT_EQ(r->headers.at("x"), "y");
    }
    // A pipelined second request is never seen.
    auto first = read_http_request_from("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /b HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->body, "ok");
}

// The wording follows the phase: the first reader has no complete head yet, the second has one and
// is waiting for three body bytes.
TEST(RequestReader, ReadErrorsNameTheirPart) {
    RequestReader head;
    head.fail_read("Connection reset by peer");
    EXPECT_EQ(head.error(), "Failed to read request: Connection reset by peer");
    RequestReader body;
    body.feed("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
    body.fail_read("Connection reset by peer");
    EXPECT_EQ(body.error(), "Failed to read request body: Connection reset by peer");
}

}  // namespace
}  // namespace kestro_vadu::bridge

/*
 * Assembles one HTTP request from pieces of any size. The caller repeats next_read_size, a read
 * and feed until the state is Done or Failed, then calls take or error. While in Head, feed
 * gathers bytes up to the blank line; finish_head then parses them, learns the body length and
 * passes on bytes that came along with the head. Body bytes are counted until the declared length
 * is reached. Failures go through fail, which discards what was gathered and keeps only the text.
 */
#include "bridge/request_reader.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace kestro_vadu::bridge {
namespace {

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Bytes of white space at the start of s (0 when none); a white-space code
// point takes at most three bytes, so a short window is enough.
std::size_t white_space_at(std::string_view s) {
    std::string_view window = s.substr(0, 3);
    // What trim_start removed is the white space; this may be several one-byte blanks at once.
    return window.size() - base::trim_start(window).size();
}

// Runs of white space count as one separator, so no token is empty. The tokens are views into
// `line` and must not outlive its storage.
std::vector<std::string_view> white_space_tokens(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        if (std::size_t ws = white_space_at(line.substr(i)); ws > 0) {
            i += ws;
            continue;
        }
        std::size_t start = i;
        while (i < line.size() && white_space_at(line.substr(i)) == 0) ++i;
        tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// One optional "+", then ASCII digits only, fitting 64 bits.
std::optional<std::uint64_t> content_length(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Only digits get this far, so what can still fail is overflow: 99999999999999999999 does not
    // fit 64 bits and gives none.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

}  // namespace

// Walks the text one code point at a time; `i` stays at the lead byte until the whole sequence has
// passed, so messages give the index where the sequence begins.
std::optional<std::string> utf8_error(std::string_view s) {
    std::size_t i = 0;
    auto invalid = [&](std::size_t len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, i);
    };
    auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", i); };
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        // Width 0 covers stray continuation bytes, C0 and C1, which could only begin overlong
        // forms, and F5 upwards, which lie beyond U+10FFFF.
        std::size_t width = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (width == 0) return invalid(1);
        if (i + 1 >= s.size()) return incomplete();
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        // Four lead bytes narrow the range of the second byte: E0 and F0 to shut out overlong
        // forms, ED the surrogates, F4 values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        if (b1 < lo || b1 > hi) return invalid(1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= s.size()) return incomplete();
            // The length reported is that of the good prefix: E2 82 41 fails at k = 2 as a
            // sequence of 2 bytes, while E2 82 at the end of the text is incomplete.
            if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

// Never 0 while in Head or Body, which matters because a read of no bytes would look like the end
// of the stream. Asking only for the missing part of the body also avoids reading past the
// request.
std::size_t RequestReader::next_read_size() const {
    switch (state_) {
        case State::Head:
            return std::min(kHeadReadBytes, kMaxHeadBytes - head_.size());
        case State::Body:
            return std::min(kBodyReadBytes, body_length_ - request_.body.size());
        default:
            return 0;
    }
}

// Frees the head buffer and the partial request at once, so a failed reader holds on to little
// more than its message.
RequestReader::State RequestReader::fail(std::string text) {
    error_ = std::move(text);
    head_.clear();
    head_.shrink_to_fit();
    request_ = {};
    return state_ = State::Failed;
}

// Has no effect once done or failed, so a late read error cannot replace the first error or spoil
// a finished request.
RequestReader::State RequestReader::fail_read(std::string_view why) {
    if (state_ == State::Head) return fail(fmt::format("Failed to read request: {}", why));
    if (state_ == State::Body) return fail(fmt::format("Failed to read request body: {}", why));
    return state_;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
    if (state_ == State::Body) {
        if (bytes.empty()) return fail("Connection closed while reading request body");
        return take_body_bytes(bytes);
    }
    if (state_ != State::Head) return state_;
    if (bytes.empty()) return fail("Connection closed before request was complete");
    const std::size_t before = head_.size();
    // Cuts off whatever exceeds the limit, so head_.size() never passes kMaxHeadBytes and the
    // subtraction in next_read_size cannot wrap.
    head_.append(bytes.substr(0, kMaxHeadBytes - before));
    // A terminator split across reads starts at most three bytes back.
    std::size_t from = before >= 3 ? before - 3 : 0;
    std::size_t end = head_.find("\r\n\r\n", from);
    if (end != std::string::npos) return finish_head(end);
    // Comes after the search, so a head whose terminator ends exactly at byte 65,536 is still
    // accepted.
    if (head_.size() >= kMaxHeadBytes) return fail("Request headers too large");
    return state_;
}

RequestReader::State RequestReader::finish_head(std::size_t end) {
    // `end` is where the four-byte terminator starts. The bytes after it already belong to the
    // body and must be copied before head_ is cut. The UTF-8 check below therefore covers the head
    // alone.
    std::string rest = head_.substr(end + 4);
    head_.resize(end);
    if (auto bad = utf8_error(head_)) return fail("Invalid request encoding: " + *bad);

    std::string_view head = head_;
    std::size_t eol = head.find("\r\n");
    std::string_view request_line = head.substr(0, eol);
    // Only the first two tokens are used; the version after them is not examined.
    auto tokens = white_space_tokens(request_line);
    if (tokens.empty()) return fail("Missing HTTP method");
    if (tokens.size() < 2) return fail("Missing request target");
    request_.method = std::string(tokens[0]);
    std::string_view target = tokens[1];
    // Splits at the first "?": "/open?file=7" gives the path "/open" and the query text "file=7".
    // Without one, the whole target is the path.
    std::size_t q = target.find('?');
    request_.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request_.query = parse_query_string(target.substr(q + 1));

    std::string_view lines = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!lines.empty()) {
        std::size_t next = lines.find("\r\n");
        std::string_view line = lines.substr(0, next);
        lines = next == std::string_view::npos ? std::string_view() : lines.substr(next + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The lower-cased name is what lets the "content-length" lookup below succeed however the
        // client spelled it.
        request_.headers.insert_or_assign(base::ascii_lower(base::trim(line.substr(0, colon))),
                                          std::string(base::trim(line.substr(colon + 1))));
    }
    // `head`, `tokens` and `target` are views into head_, so this must stay after their last use.
    head_.clear();
    head_.shrink_to_fit();

    std::uint64_t length = 0;
    if (auto it = request_.headers.find("content-length"); it != request_.headers.end())
        length = content_length(it->second).value_or(0);
    // Compared in 64 bits before the narrowing to size_t, and before memory is spent on the body.
    // A length of 1,048,576 passes; one more is refused.
    if (length > kMaxBodyBytes) return fail("Request body too large");
    body_length_ = static_cast<std::size_t>(length);
    // Without a body the request ends here; waiting for another read could stall on a client that
    // has nothing more to send.
    if (body_length_ == 0) return state_ = State::Done;
    // Set before the leftover bytes are taken, since those may complete the body and move the
    // state on to Done.
    state_ = State::Body;
    if (rest.empty()) return state_;
    return take_body_bytes(rest);
}

RequestReader::State RequestReader::take_body_bytes(std::string_view bytes) {
    // Bytes past the declared length (a pipelined request) are never used.
    request_.body.append(bytes.substr(0, body_length_ - request_.body.size()));
    // Equality is enough, because the append above never goes past the declared length.
    if (request_.body.size() == body_length_) state_ = State::Done;
    return state_;
}

base::Result<BridgeHttpRequest> read_http_request_from(std::string_view bytes, std::size_t read_size) {
    RequestReader reader;
    while (true) {
        // At least one byte is requested even for a read_size of 0; an empty chunk would be taken
        // as the end of the stream.
        std::size_t want = std::min(reader.next_read_size(), std::max<std::size_t>(read_size, 1));
        std::string_view chunk = bytes.substr(0, want);
        bytes.remove_prefix(chunk.size());
        // Once the text is used up the chunk is empty, and feed answers with Failed, so the loop
        // ends on truncated input too.
        auto state = reader.feed(chunk);
        if (state == RequestReader::State::Done) return reader.take();
        if (state == RequestReader::State::Failed) return base::Error(reader.error());
    }
}

}  // namespace kestro_vadu::bridge

#pragma once
// The bridge's reader of its one HTTP/1.1 request per connection, written
// as a state machine fed with the bytes of each read, so that the server
// can wait for readiness without holding a buffer per idle connection, and
// tests and the fuzzer can drive it without a socket. Hard limits: 64 KiB
// for the head, 1 MiB for the body; memory grows only as bytes arrive.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "bridge/url_text.h"

namespace kestro_vadu::bridge {

inline constexpr std::size_t kMaxHeadBytes = 65'536;
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;
inline constexpr std::size_t kHeadReadBytes = 16'384;
inline constexpr std::size_t kBodyReadBytes = 8'192;

struct BridgeHttpRequest {
    std::string method;
    std::string path;                            // the target before its first "?", not decoded
    QueryMap query;                              // the pairs after the first "?"
    std::map<std::string, std::string> headers;  // lower-case trimmed name -> trimmed value; the last line wins
    std::string body;                            // exactly the declared Content-Length of bytes
};

class RequestReader {
public:
    enum class State { Head, Body, Done, Failed };

    // How many bytes the next read may ask for; 0 once done or failed.
    std::size_t next_read_size() const;
    // The bytes of one read; an empty text is the peer's end of stream.
    State feed(std::string_view bytes);
    // A read failed with the system's text.
    State fail_read(std::string_view why);

    State state() const { return state_; }
    const std::string& error() const { return error_; }
    // The request, once done.
    BridgeHttpRequest take() { return std::move(request_); }

private:
    State fail(std::string text);
    State finish_head(std::size_t end);
    State take_body_bytes(std::string_view bytes);

    State state_ = State::Head;
    std::string head_;
    std::size_t body_length_ = 0;
    BridgeHttpRequest request_;
    std::string error_;
};

// Reads one request from a whole byte text delivered in reads of at most
// `read_size` bytes, the end of the text being the peer's end of stream.
base::Result<BridgeHttpRequest> read_http_request_from(std::string_view bytes, std::size_t read_size = kHeadReadBytes);

// The description of the first bad sequence of a text that is not UTF-8
// ("invalid utf-8 sequence of N bytes from index I", "incomplete utf-8 byte
// sequence from index I"); none for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace kestro_vadu::bridge

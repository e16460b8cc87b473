// The bridge's request reader and JSON body decoder on arbitrary bytes: the
// first byte chooses the size of the reads, as a peer splits its request.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/params.h"
#include "bridge/replies.h"
#include "bridge/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestro_vadu::bridge;
    if (size == 0) return 0;
    const std::size_t read_size = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    auto request = read_http_request_from(bytes, read_size);
    if (!request) return 0;
    if (request->body.size() > kMaxBodyBytes) __builtin_trap();
    (void)bridge_request_from_query(request->query);
    (void)decode_bridge_request(request->body);
    if (auto it = request->headers.find("origin"); it != request->headers.end()) {
        if (auto value = checked_header_value(it->second)) {
            (void)is_allowed_origin(*value, OriginAllowList{{"kestro.example"}, {"kestro-cloud.example"}});
            // The origin echoed back stays one header line: no value in the
            // reply's head holds a line break, and the origin's line holds it
            // whole.
            const std::string reply = build_http_response(200, "text/plain", "", value);
            const std::size_t end = reply.find("\r\n\r\n");
            if (end == std::string::npos || end + 4 != reply.size()) __builtin_trap();
            bool echoed = false;
            for (std::size_t at = 0; at < end;) {
                const std::size_t eol = std::min(reply.find("\r\n", at), end);
                const std::string_view line = std::string_view(reply).substr(at, eol - at);
                if (line.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
                echoed = echoed || line == "Access-Control-Allow-Origin: " + *value;
                at = eol + 2;
            }
            if (!echoed) __builtin_trap();
        }
    }
    return 0;
}

// The bridge's request reader and JSON body decoder on arbitrary bytes: the
// first byte chooses the size of the reads, as a peer splits its request.

#include <cstddef>
#include <cstdint>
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
            if (build_http_response(200, "text/plain", "", value).find("\r\n\r\n") + 4 !=
                build_http_response(200, "text/plain", "", value).size())
                __builtin_trap();  // an origin added a line to the reply
        }
    }
    return 0;
}

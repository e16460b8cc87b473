// What a peer of the dump socket sends: an 8-byte header and a body. Reading
// never crashes, and whatever reads as a dump request writes back to the
// same 20 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dump_protocol/messages.h"

namespace protocol = kestro_vadu::dump_protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < protocol::kHeaderSize) return 0;
    std::span<const std::uint8_t, protocol::kHeaderSize> head(data, protocol::kHeaderSize);
    const protocol::MessageHeader header = protocol::decode_header(head);
    const auto again = protocol::encode_header(header);
    if (!std::equal(again.begin(), again.end(), head.begin())) std::abort();

    const std::span<const std::uint8_t> body(data + protocol::kHeaderSize, size - protocol::kHeaderSize);
    auto request = protocol::decode_dump_request(body);
    if (!request) return 0;
    if (body.size() < protocol::kDumpRequestSize) std::abort();
    const auto written = protocol::encode_dump_request(*request);
    if (!std::equal(written.begin(), written.end(), body.begin())) std::abort();
    return 0;
}

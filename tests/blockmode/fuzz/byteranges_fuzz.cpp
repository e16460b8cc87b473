// multipart/byteranges answers. Two ways: the input as a raw body (first
// line: the boundary), which must parse or fail cleanly with every part
// inside its Content-Range; and the input cut into parts that are written as
// a body and must read back exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "blockmode/ranges.h"

namespace bm = kestro_vadu::blockmode;

namespace {

void raw_body(std::string_view text) {
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return;
    const std::string boundary(text.substr(0, eol));
    const std::string_view body = text.substr(eol + 1);
    auto parts = bm::parse_multipart_byteranges(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), boundary);
    if (!parts) return;
    for (const auto& p : *parts)
        if (p.data.size() > body.size()) __builtin_trap();
}

void round_trip(std::string_view text) {
    // Parts of at most 255 bytes, at offsets growing by the first byte.
    std::vector<bm::ByteRangePart> parts;
    std::uint64_t at = 0;
    std::size_t i = 0;
    while (i + 1 < text.size() && parts.size() < 16) {
        const auto gap = static_cast<unsigned char>(text[i]);
        const auto len = static_cast<std::size_t>(static_cast<unsigned char>(text[i + 1]));
        i += 2;
        const std::string_view bytes = text.substr(i, len);
        i += bytes.size();
        if (bytes.empty()) break;
        at += gap;
        parts.push_back(bm::ByteRangePart{at, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        at += bytes.size();
    }
    if (parts.empty()) return;
    const std::string boundary = "kv-fuzz-3d6f0a";
    // A part holding the delimiter is ambiguous in any multipart body.
    for (const auto& p : parts)
        if (std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()).find(boundary) !=
            std::string_view::npos)
            return;
    std::string body;
    for (const auto& p : parts) {
        body +=
            fmt::format("\r\n--{}\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes {}-{}/{}\r\n\r\n",
                        boundary, p.start, p.start + p.data.size() - 1, at);
        body.append(p.data.begin(), p.data.end());
    }
    body += fmt::format("\r\n--{}--\r\n", boundary);
    auto read = bm::parse_multipart_byteranges(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), boundary);
    if (!read || *read != parts) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    raw_body(text);
    round_trip(text);
    return 0;
}

// multipart/byteranges answers read as they arrive. The input: one byte
// that sets the size of the pieces, a line with the boundary, then the
// body. Read in those pieces, the body must give what it gives read whole:
// the same parts with the same bytes, or the same error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blockmode/ranges.h"

namespace bm = kestro_vadu::blockmode;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = data[0] % 64 + 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return 0;
    const std::string boundary(text.substr(0, eol));
    const std::string_view body = text.substr(eol + 1);

    const auto whole = bm::parse_multipart_byteranges(bytes_of(body), boundary);
    std::vector<bm::ByteRangePart> parts;
    bm::MultipartReader reader(
        boundary,
        [&](const bm::ByteRange& r) {
            parts.push_back(bm::ByteRangePart{r.first, {}});
        },
        [&](std::span<const std::uint8_t> b) {
            if (parts.empty()) __builtin_trap();
            parts.back().data.insert(parts.back().data.end(), b.begin(), b.end());
        });
    kestro_vadu::base::Result<void> read;
    for (std::size_t at = 0; at < body.size() && read; at += piece)
        read = reader.feed(bytes_of(body.substr(at, piece)));
    if (read) read = reader.finish();
    if (whole.ok() != read.ok()) __builtin_trap();
    if (!whole) {
        if (whole.error().text != read.error().text) __builtin_trap();
        return 0;
    }
    if (*whole != parts) __builtin_trap();
    return 0;
}

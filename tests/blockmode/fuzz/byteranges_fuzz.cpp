// multipart/byteranges answers. Two ways: the input as a raw body (first
// line: the boundary), which must parse or fail with one of the reader's
// errors, each part being the bytes its Content-Range names right behind
// its own delimiter and headers, no two parts overlapping, and reading
// ending at the closing delimiter or the body's end; and the input cut into
// parts that are written as a body and must read back exactly.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "blockmode/ranges.h"

namespace bm = kestro_vadu::blockmode;

namespace {

// The range of a Content-Range line written plainly ("Content-Range: bytes
// 10-19/100", the name in any case); none for any other line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> plain_content_range(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kName = "content-range: bytes ";
    if (line.size() < kName.size()) return std::nullopt;
    for (std::size_t i = 0; i < kName.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) != kName[i]) return std::nullopt;
    line.remove_prefix(kName.size());
    const auto number = [&line]() -> std::optional<std::uint64_t> {
        std::size_t n = 0;
        std::uint64_t v = 0;
        while (n < line.size() && n < 19 && line[n] >= '0' && line[n] <= '9') v = v * 10 + (line[n++] - '0');
        if (n == 0 || (n < line.size() && line[n] >= '0' && line[n] <= '9')) return std::nullopt;
        line.remove_prefix(n);
        return v;
    };
    const auto first = number();
    if (!first || line.empty() || line.front() != '-') return std::nullopt;
    line.remove_prefix(1);
    const auto last = number();
    if (!last || line.empty() || line.front() != '/' || *last < *first) return std::nullopt;
    line.remove_prefix(1);
    if (line != "*" && (line.empty() || line.find_first_not_of("0123456789") != std::string_view::npos))
        return std::nullopt;
    return std::pair(*first, *last);
}

// The first line of a header block that names Content-Range decides.
std::optional<std::string_view> content_range_line(std::string_view headers) {
    while (!headers.empty()) {
        const std::size_t eol = headers.find('\n');
        const std::string_view line = headers.substr(0, eol);
        if (line.size() >= 14) {
            std::string name(line.substr(0, 14));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name == "content-range:") return line;
        }
        if (eol == std::string_view::npos) break;
        headers.remove_prefix(eol + 1);
    }
    return std::nullopt;
}

void raw_body(std::string_view text) {
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return;
    const std::string boundary(text.substr(0, eol));
    const std::string_view body = text.substr(eol + 1);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto views = bm::multipart_byterange_views(bytes, boundary);
    auto parts = bm::parse_multipart_byteranges(bytes, boundary);
    if (views.ok() != parts.ok()) __builtin_trap();
    if (!views) {
        for (std::string_view known :
             {"Malformed multipart part: no end of headers", "Multipart part without a usable Content-Range",
              "Multipart part shorter than its Content-Range", "No valid parts found in multipart response"})
            if (views.error().text == known) return;
        __builtin_trap();
    }
    if (parts->size() != views->size()) __builtin_trap();
    const std::string marker = "--" + boundary;
    std::size_t previous_end = 0;
    for (std::size_t i = 0; i < views->size(); ++i) {
        const bm::ByteRangeView& v = (*views)[i];
        if (!std::equal(v.data.begin(), v.data.end(), (*parts)[i].data.begin(), (*parts)[i].data.end()) ||
            (*parts)[i].start != v.start)
            __builtin_trap();
        // In the body, after the part before it: the parts do not overlap.
        if (v.data.data() < bytes.data() || v.data.data() > bytes.data() + bytes.size()) __builtin_trap();
        const auto at = static_cast<std::size_t>(v.data.data() - bytes.data());
        if (at < previous_end || v.data.size() > body.size() - at) __builtin_trap();
        // Behind a delimiter of its own (the first one after the part before)
        // and the blank line that ends its headers.
        const std::size_t delimiter = body.find(marker, previous_end);
        if (delimiter == std::string_view::npos || delimiter + marker.size() > at) __builtin_trap();
        const std::size_t headers_at = delimiter + marker.size();
        const std::size_t blank = std::min(body.find("\r\n\r\n", headers_at), body.find("\n\n", headers_at));
        if (blank == std::string_view::npos || at != blank + (body.substr(blank, 4) == "\r\n\r\n" ? 4 : 2))
            __builtin_trap();
        // Exactly the range its Content-Range names, when that is written
        // plainly.
        if (auto line = content_range_line(body.substr(headers_at, blank - headers_at)))
            if (auto range = plain_content_range(*line))
                if (v.start != range->first || v.data.size() - 1 != range->second - range->first) __builtin_trap();
        previous_end = at + v.data.size();
    }
    // The parts end at the closing delimiter or the end of the body: no part
    // behind the last one is left unread.
    const std::size_t rest = body.find(marker, previous_end);
    if (rest != std::string_view::npos && body.substr(rest + marker.size(), 2) != "--") __builtin_trap();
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

/*
 * Reads dotted number text into a vector of 64-bit numbers and compares two such vectors place by
 * place. Both sides of a comparison go through the same parser, which turns a text it cannot read
 * into the version 0, so an unreadable candidate never counts as newer.
 */
#include "base/version.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace kestro_vadu::base {
namespace {

bool read_part(std::string_view part, std::uint64_t& out) {
    part = base::trim(part);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return false;
    std::uint64_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently:
        // 18446744073709551615 still passes, while the same number ending in 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

}  // namespace

Version parse_version(std::string_view text) {
    text = base::trim(text);
    Version v;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::uint64_t n = 0;
        // One bad part discards the numbers already read: "1.2.beta" and "1..2" both give 0, not a
        // shortened version.
        if (!read_part(part, n)) return Version{0};
        v.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return v;
}

bool is_newer_version(std::string_view current, std::string_view candidate) {
    Version a = parse_version(current);
    Version b = parse_version(candidate);
    std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0);
    b.resize(n, 0);
    // The first differing place decides, as numbers and not as text, so 1.10 is newer than 1.9.
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return b[i] > a[i];
    return false;
}

std::string leading_version_text(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    return std::string(text.substr(0, n));
}

}  // namespace kestro_vadu::base

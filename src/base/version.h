#pragma once
// Dotted version numbers: reading them, comparing them, and cutting one off
// the front of a longer text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro_vadu::base {

// A version, most significant number first; never empty.
using Version = std::vector<std::uint64_t>;

// The numbers of a dotted version text ("1.2.3" gives 1, 2, 3). White space
// around the text and around each part is ignored; each part is an unsigned
// 64-bit decimal number with at most one leading "+". Any other text reads
// as the version 0.
Version parse_version(std::string_view text);

// True when `candidate` is a strictly greater version than `current`, the
// shorter one padded with zeros.
bool is_newer_version(std::string_view current, std::string_view candidate);

// The leading run of ASCII digits and "." of the text; empty when the text
// starts with anything else.
std::string leading_version_text(std::string_view text);

}  // namespace kestro_vadu::base

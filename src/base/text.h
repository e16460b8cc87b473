#pragma once
// Small text rules shared across modules. Texts are UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace kestro_vadu::base {

// Trims Unicode White_Space characters from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
// ... and, at the end, any of the ASCII characters in `also` among them.
std::string_view trim_end(std::string_view s, std::string_view also = {});

std::string ascii_lower(std::string_view s);

// The text without every "/" at its end.
std::string_view strip_trailing_slashes(std::string_view s);

// Number of Unicode code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);
// The first n code points, never splitting a character.
std::string_view utf8_prefix(std::string_view s, std::size_t n);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_sanitize(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Number of UTF-16 code units the text takes.
std::size_t utf16_length(std::string_view s);

bool is_hex_lower_32(std::string_view s);

// The value of a hexadecimal digit in either case; -1 for any other byte.
int hex_digit_value(char c);

// The longest file name the file systems of the agent's folders take.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// prefix + name + suffix as one file name. When that is longer than
// kMaxFileNameBytes, the name is cut (never inside a character) and "~" and
// eight hexadecimal digits of the whole name's MD5 follow it, so that two
// long names still give two different results.
std::string fit_file_name(std::string_view prefix, std::string_view name, std::string_view suffix);

}  // namespace kestro_vadu::base

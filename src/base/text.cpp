/*
 * Implements the shared text rules on top of one UTF-8 decoder, which the trimming, counting,
 * cutting and validating functions call in a loop, advancing by the length it returns. An invalid
 * byte advances by one, so every loop ends and picks up again at the next byte. The trimming and
 * prefix functions return views into the caller's text, which must outlive them.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "base/md5.h"

namespace kestro_vadu::base {
namespace {

// Decodes one code point at s[i]; returns its length (1 for an invalid byte,
// with cp set to U+FFFD).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t v = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2;
        v = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3;
        v = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4;
        v = b & 0x07;
    } else {
        cp = 0xFFFD;
        return 1;
    }
    // The text ends inside the character; only its first byte is consumed, and the rest are judged
    // one by one.
    if (i + len > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        v = (v << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && v < 0x10000) || v > 0x10FFFF ||
        (v >= 0xD800 && v <= 0xDFFF)) {
        cp = 0xFFFD;
        return 1;
    }
    cp = v;
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        if (!is_white_space(cp) || (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80)) break;
        i += n;
    }
    return s.substr(i);
}

// Characters have different lengths, so the end is found by decoding from the front. With "/" in
// also, "a b/ " sets keep to 1 after "a" and to 3 after "b"; the slash and the last blank leave it
// there, giving "a b".
std::string_view trim_end(std::string_view s, std::string_view also) {
    // Walk forward, remembering where the last character kept ended.
    std::size_t i = 0, keep = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        bool invalid = cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
        i += n;
        const bool dropped = is_white_space(cp) || (cp < 0x80 && also.find(static_cast<char>(cp)) != also.npos);
        if (invalid || !dropped) keep = i;
    }
    return s.substr(0, keep);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the locale plays no part.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        char32_t cp;
        i += decode(s, i, cp);
    }
    return count;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) {
        char32_t cp;
        i += decode(s, i, cp);
    }
    return s.substr(0, i);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        // A genuine U+FFFD in the text decodes with length 3, so the length of 1 is what tells an
        // invalid byte from it.
        if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
        i += n;
    }
    return true;
}

std::string utf8_sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode(s, i, cp);
        if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

std::size_t utf16_length(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        i += decode(s, i, cp);
        // Code points from U+10000 up take a surrogate pair in UTF-16.
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool is_hex_lower_32(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string fit_file_name(std::string_view prefix, std::string_view name, std::string_view suffix) {
    if (prefix.size() + name.size() + suffix.size() <= kMaxFileNameBytes)
        return std::string(prefix) + std::string(name) + std::string(suffix);
    // The digest covers the whole name, so names that differ only after the cut still get
    // different endings.
    const std::string digest =
        md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size())).substr(0, 8);
    // The 1 is for the "~". With no prefix and the suffix ".json", fixed is 0 + 5 + 1 + 8 = 14,
    // which leaves 241 bytes of the name and a total of 255.
    const std::size_t fixed = prefix.size() + suffix.size() + 1 + digest.size();
    // The comparison keeps the unsigned subtraction from wrapping round.
    std::size_t keep = fixed < kMaxFileNameBytes ? kMaxFileNameBytes - fixed : 0;
    // name[keep] is the first byte dropped. While it is a continuation byte the cut lies inside a
    // character, so the loop below moves it back to that character's start.
    keep = std::min(keep, name.size());
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return std::string(prefix) + std::string(name.substr(0, keep)) + "~" + digest + std::string(suffix);
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace kestro_vadu::base

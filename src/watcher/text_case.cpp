/*
 * Compares file names with other text through two operations: lowering the case of UTF-8 text, and
 * finding a name that is not part of a longer one. Both walk the text by code points with the same
 * small decoder, and both consult one shared C.UTF-8 locale for characters outside ASCII.
 */
#include "watcher/text_case.h"

#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace kestro_vadu::watcher {

namespace {

// glibc's C.UTF-8 carries the Unicode case tables (one-to-one mappings).
locale_t utf8_locale() {
    // Created on first use and kept for the life of the process. newlocale gives null when the
    // system lacks C.UTF-8, which callers must handle.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Needs i inside the text, and moves it past the character: C3 A9 gives 3 << 6 | 0x29 = 0xE9 and
// adds 2. On cut-off text i can end beyond the size.
char32_t decode(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    i += static_cast<std::size_t>(len);
    return cp;
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The code point that ends just before `end`.
char32_t decode_before(std::string_view s, std::size_t end) {
    // The caller guarantees end > 0; zero would wrap around.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return decode(s, start);
}

// A character that continues a file name: next to the name searched for,
// it makes that name part of another.
bool continues_name(char32_t cp) {
    if (cp == U'_' || cp == U'-' || cp == U'.' || cp == U'~') return true;
    if (cp < 0x80) return (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
    const locale_t loc = utf8_locale();
    // Without the locale, characters outside ASCII count as part of a name, so a doubtful match is
    // refused.
    return !loc || iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

}  // namespace

bool contains_as_name(std::string_view text, std::string_view name) {
    if (name.empty()) return true;
    // A rejected hit does not end the search: for "a.txt" in "old_a.txt a.txt" the hit at 4
    // follows "_", the one at 10 is accepted.
    for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if (at > 0 && continues_name(decode_before(text, at))) continue;
        std::size_t next = end;
        if (end < text.size() && continues_name(decode(text, next))) continue;
        return true;
    }
    return false;
}

std::string unicode_lower(std::string_view text) {
    const std::string valid = base::utf8_sanitize(text);
    const locale_t loc = utf8_locale();
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const char32_t cp = decode(valid, i);
        if (cp == 0x130) {
            // The one unconditional mapping to two code points: "İ" -> "i̇".
            encode(U'i', out);
            encode(0x307, out);
        } else if (cp < 0x80) {
            // ASCII is lowered by arithmetic, so it works even without the locale.
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        } else {
            encode(loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp, out);
        }
    }
    return out;
}

}  // namespace kestro_vadu::watcher

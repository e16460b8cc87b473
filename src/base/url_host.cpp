/*
 * Extracts the host from a URL and brings it to one normal form, so that different spellings of a
 * host compare equal. The URL is first cut down to its authority, then to the host name without
 * user information and port; the host reader turns that into an IPv6 address, an IPv4 address, a
 * domain or, for schemes outside the web list, an opaque text. Each stage gives nullopt for input
 * it cannot read, and that result is passed straight up to the caller. The loopback test works on
 * the parsed numbers, not on the text.
 */
#include "base/url_host.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/text.h"

namespace kestro_vadu::base {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters no host may hold, whatever the scheme.
bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// ... and those a domain may not hold either.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Compares exactly, so the scheme must already be in lower case.
bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// Larger than any address: a number that cannot fit stays too large however
// many more digits follow.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 33;

// One part of an IPv4 host: decimal, octal after a leading "0", hexadecimal
// after "0x"; "0x" alone is zero.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // "0x7f" gives 127 and "017" gives 15, while "08" is refused because 8 is no octal digit. A
    // lone "0" is too short for either prefix and is read as decimal zero.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int d = hex_digit_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        // Clamping at every step also keeps the 64-bit product from overflowing: it is at most
        // 2^33 times 16, plus 15.
        value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d), kTooLarge);
    }
    return value;
}

// There is at least one part, even for an empty host, so callers may use back() without a check.
// "a.b." gives "a", "b" and an empty part.
std::vector<std::string_view> dot_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t dot = host.find('.');
        parts.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        host.remove_prefix(dot + 1);
    }
}

// A host whose last label (a trailing dot aside) is a number is an address or
// nothing: it never falls back to being a domain.
bool ends_in_a_number(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Plain digits count even when they are no valid number: "08" ends up refused as an address
    // instead of passing as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> read_ipv4(std::string_view host) {
    auto parts = dot_parts(host);
    // One trailing dot is allowed; an empty part anywhere else fails in ipv4_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills every byte the parts before it left.
    const std::uint64_t last = numbers.back();
    // With n parts the last one may use 5 - n bytes: below 2^32 when it stands alone, below 2^8
    // when there are four.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// Takes the text between the brackets. piece is the next slot to fill, and compress is the slot
// right after a "::", which itself uses up one slot and so stands for at least one zero piece.
std::optional<std::array<std::uint16_t, 8>> read_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    // Looking past the end gives a zero character, which matches none of the tests below, so
    // lookahead needs no bounds checks.
    auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
    // A leading colon is valid only as part of "::".
    if (at(0) == ':') {
        if (at(1) != ':') return std::nullopt;
        i = 2;
        compress = ++piece;
    }
    while (i < in.size()) {
        if (piece == 8) return std::nullopt;
        // The colon that ends a piece is consumed further down, so a colon met here is the second
        // one of a "::". Only one of those may occur, or the number of zeros would be ambiguous.
        if (in[i] == ':') {
            if (compress) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && i < in.size() && hex_digit_value(in[i]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(in[i]));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            // An IPv4 address in dotted decimal fills the last two pieces.
            if (length == 0 || piece > 6) return std::nullopt;
            // The digits were read as hexadecimal; go back and read them again as decimal.
            i -= length;
            int numbers_seen = 0;
            while (i < in.size()) {
                if (numbers_seen > 0) {
                    if (in[i] != '.' || numbers_seen >= 4) return std::nullopt;
                    ++i;
                }
                if (!is_digit(at(i))) return std::nullopt;
                // Stays empty until the first digit. A further digit after a zero is refused, so
                // "01" is no valid part here, unlike in a plain IPv4 host.
                std::optional<unsigned> part;
                while (is_digit(at(i))) {
                    const auto digit = static_cast<unsigned>(in[i] - '0');
                    if (!part)
                        part = digit;
                    else if (*part == 0)
                        return std::nullopt;
                    else
                        part = *part * 10 + digit;
                    if (*part > 255) return std::nullopt;
                    ++i;
                }
                // Two decimal parts share one piece: 192.168 becomes 192 * 256 + 168, or 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(i) == ':') {
            // A single colon must be followed by something, so "1:" is refused.
            ++i;
            if (i == in.size()) return std::nullopt;
        } else if (i < in.size()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces read after the "::" to the end, last one first, leaving zeros in the
        // gap. For "1::2" the slots hold 1, 0, 2, compress is 2 and piece is 3, so the one swap
        // exchanges slots 2 and 7, giving 1:0:0:0:0:0:0:2.
        std::size_t swaps = piece - *compress;
        for (std::size_t k = 7; k != 0 && swaps > 0; --k, --swaps)
            std::swap(address[k], address[*compress + swaps - 1]);
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string ipv4_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
           "." + std::to_string(a & 0xff);
}

// The shortest form: the first longest run of two or more zero pieces is "::".
std::string ipv6_text(const std::array<std::uint16_t, 8>& a) {
    // A start of 8 means no run was found. Since best_len starts at 1, a single zero piece is
    // never shortened, and the strict comparison below keeps the first of equal runs:
    // 2001:db8:0:0:1:0:0:1 is written [2001:db8::1:0:0:1].
    std::size_t best_at = 8;
    std::size_t best_len = 1;
    for (std::size_t k = 0; k < 8;) {
        if (a[k] != 0) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < 8 && a[end] == 0) ++end;
        if (end - k > best_len) {
            best_at = k;
            best_len = end - k;
        }
        k = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t k = 0; k < 8; ++k) {
        if (k == best_at) {
            // In the middle, the piece before has already written its own colon, so one more
            // completes the "::".
            out += k == 0 ? "::" : ":";
            // Stops on the last piece of the run, because the loop's own increment steps past it.
            k += best_len - 1;
            continue;
        }
        std::string piece;
        // Builds the digits from the right without leading zeros, and still writes "0" for zero.
        for (unsigned v = a[k]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 0xf]);
        out += piece;
        if (k != 7) out += ':';
    }
    out += ']';
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An incomplete or malformed escape stays as it stands. Decoding happens once, so "%2541"
        // becomes "%41"; a "%" that remains makes read_host refuse the domain.
        if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool has_punycode_label(std::string_view domain) {
    for (std::string_view label : dot_parts(domain))
        if (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--") return true;
    return false;
}

// The ASCII form of a domain in another script, by the Unicode mapping that
// browsers apply: no hyphen or length rules, joiners and right-to-left
// labels checked.
std::optional<std::string> idna_to_ascii(const std::string& domain) {
    struct Close {
        void operator()(UIDNA* p) const { uidna_close(p); }
    };
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, Close> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
    if (U_FAILURE(status)) return std::nullopt;
    // A first guess at the size. If it is too small, ICU reports the length needed and the second
    // attempt uses that.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        // ICU calls return at once when status already holds a failure, so it is reset before each
        // attempt.
        status = U_ZERO_ERROR;
        const int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        // These label errors are tolerated; any other, such as a failed joiner or direction check,
        // refuses the domain.
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if ((info.errors & ~kIgnored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

}  // namespace

bool UrlHost::is_loopback() const {
    if (kind == HostKind::ipv4) return (ipv4 >> 24) == 127;
    if (kind == HostKind::ipv6) return ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    return false;
}

std::optional<UrlHost> read_host(std::string_view input, bool web_scheme) {
    UrlHost host;
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto address = read_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        host.kind = HostKind::ipv6;
        host.ipv6 = *address;
        host.text = ipv6_text(*address);
        return host;
    }
    if (!web_scheme) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        host.kind = HostKind::opaque;
        for (char ch : input) {
            const auto c = static_cast<unsigned char>(ch);
            if (is_forbidden_host_char(c)) return std::nullopt;
            // Non-ASCII and control bytes are written as escapes, so C3 A9 becomes "%C3%A9". An
            // existing "%" passes unchanged, which keeps escapes already in the input.
            if (c <= 0x1f || c >= 0x7f) {
                host.text += '%';
                host.text += kHex[c >> 4];
                host.text += kHex[c & 0xf];
            } else {
                host.text += ch;
            }
        }
        if (host.text.empty()) return std::nullopt;
        return host;
    }

    const std::string domain = percent_decode(input);
    // Checked after decoding, since escapes can produce any byte.
    if (!is_valid_utf8(domain)) return std::nullopt;
    const bool ascii =
        std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Plain ASCII only needs lower case. A label starting with "xn--" goes through the Unicode
    // mapping as well, so that its encoded content is validated.
    std::optional<std::string> ascii_domain;
    if (ascii && !has_punycode_label(domain))
        ascii_domain = ascii_lower(domain);
    else
        ascii_domain = idna_to_ascii(domain);
    if (!ascii_domain || ascii_domain->empty()) return std::nullopt;
    // This must follow decoding and mapping, as either can bring forth a forbidden character:
    // "%2F" turns into a slash only there.
    for (char c : *ascii_domain)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;

    if (ends_in_a_number(*ascii_domain)) {
        auto address = read_ipv4(*ascii_domain);
        if (!address) return std::nullopt;
        host.kind = HostKind::ipv4;
        host.ipv4 = *address;
        host.text = ipv4_text(*address);
        return host;
    }
    host.kind = HostKind::domain;
    host.text = std::move(*ascii_domain);
    return host;
}

std::optional<UrlHost> url_host_of(std::string_view url) {
    // Blanks and control characters around the URL, and tabs and line breaks
    // anywhere in it, are dropped before it is read.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    std::string text;
    text.reserve(url.size());
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    // A scheme must start with a letter; a URL without a scheme is not resolved against anything
    // and gives nullopt.
    if (text.empty() || !is_alpha(text.front())) return std::nullopt;
    std::size_t i = 0;
    while (i < text.size() &&
           (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i == text.size() || text[i] != ':') return std::nullopt;
    const std::string scheme = ascii_lower(std::string_view(text).substr(0, i));
    const bool web = is_web_scheme(scheme);
    std::string_view rest = std::string_view(text).substr(i + 1);
    // Web schemes treat a backslash as a slash, so the host must end at one too.
    auto is_slash = [web](char c) { return c == '/' || (web && c == '\\'); };

    if (scheme == "file") {
        // "file://host/path": no user information, no port, and "localhost"
        // stands for no host.
        if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
        rest.remove_prefix(2);
        const std::string_view name = rest.substr(0, rest.find_first_of("/\\?#"));
        if (name.empty()) return std::nullopt;
        // "C:" or "C|" in this place is a drive letter, not a host.
        if (name.size() == 2 && is_alpha(name[0]) && (name[1] == ':' || name[1] == '|')) return std::nullopt;
        // The name is passed on whole, so a colon or "@" in it makes read_host refuse it.
        auto host = read_host(name, true);
        if (!host || host->text == "localhost") return std::nullopt;
        return host;
    }
    if (web) {
        // Any run of slashes, either way round, leads to the authority.
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else {
        // Without "//" there is no authority, as in "mailto:name".
        if (!rest.starts_with("//")) return std::nullopt;
        rest.remove_prefix(2);
    }
    std::string_view authority = rest.substr(0, rest.find_first_of(web ? "/\\?#" : "/?#"));
    // The last "@" ends the user information, so "a@b@c" has the host "c".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    // Finds the first colon outside brackets; those inside belong to an IPv6 address. In
    // "[::1]:80" it is the one after the closing bracket.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t k = 0; k < authority.size() && colon == std::string_view::npos; ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) colon = k;
    }
    const std::string_view name = authority.substr(0, colon);
    if (name.empty()) return std::nullopt;
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        // An empty port, as in "host:", passes, since there is no character to object to.
        if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : port) {
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so the value never grows enough to overflow however long
            // the port is. Leading zeros do no harm.
            if (value > 65535) return std::nullopt;
        }
    }
    return read_host(name, web);
}

}  // namespace kestro_vadu::base

/*
 * Turns URL text into a strict form and takes its query apart. parse_url_text rewrites the input
 * so that Boost.URL's grammar can accept it and returns the rewritten string; url_query then cuts
 * out the query, and form_pairs splits and decodes it. sanitize_url_for_log runs that whole chain
 * and passes the decoded pairs to redact_query_pair. The functions share no state, but url_query
 * returns a view into its argument, so that string must outlive the result.
 */
#include "bridge/url_text.h"

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "base/url_host.h"

namespace kestro_vadu::bridge {
namespace {

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            // The bounds test needs both digits inside the text: "%41" becomes "A", while a
            // trailing "%4" is copied as it stands.
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && base::hex_digit_value(s[i + 1]) >= 0 &&
                   base::hex_digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(base::hex_digit_value(s[i + 1]) * 16 + base::hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Sanitizing waits until everything is decoded, because one character may span several
    // escapes, as in "%C3%A9".
    return base::utf8_sanitize(out);
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters that a browser would percent-encode before the URL reaches us;
// the strict RFC grammar of the parser refuses them bare.
bool needs_encoding(unsigned char c) {
    // The parameter is unsigned so that bytes from 0x80 up compare as large values, not negative
    // ones.
    if (c <= 0x20 || c >= 0x7f) return true;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '`':
        case '{':
        case '}':
        case '|':
        case '\\':
        case '^':
            return true;
        default:
            return false;
    }
}

bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

QueryPairs form_pairs(std::string_view text) {
    QueryPairs out;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or
        // value; "a=b=c" gives "a" and "b=c".
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(form_decode(piece), std::string());
        else
            out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    return out;
}

QueryMap parse_query_string(std::string_view text) {
    QueryMap out;
    // The pairs belong to a temporary that lives until the loop ends, so their strings can be
    // moved out.
    for (auto& [name, value] : form_pairs(text)) out.insert_or_assign(std::move(name), std::move(value));
    return out;
}

std::optional<std::string> parse_url_text(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    if (text.empty() || !is_alpha(text.front())) return std::nullopt;

    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    for (; i < text.size() && text[i] != ':'; ++i) {
        char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // Without a colon there is no scheme. Otherwise i rests on the colon, which the next loop
    // copies.
    if (i == text.size()) return std::nullopt;
    const std::string scheme = out;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\r') continue;
        // A stray "%" is escaped itself, so "100%" ends in "100%25"; a complete escape passes
        // through and is not encoded twice.
        if (c == '%' && !(i + 2 < text.size() && base::hex_digit_value(text[i + 1]) >= 0 &&
                          base::hex_digit_value(text[i + 2]) >= 0)) {
            out += "%25";
        } else if (needs_encoding(c)) {
            out += '%';
            // High half first, then low: a blank, 0x20, becomes "%20".
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    // The parse result is a view into out, so out must stay unchanged while it is in use.
    auto parsed = boost::urls::parse_uri(out);
    if (!parsed) return std::nullopt;
    if (is_web_scheme(scheme) && (!parsed->has_authority() || parsed->encoded_host().empty())) return std::nullopt;
    return out;
}

std::string_view url_query(std::string_view parsed_url) {
    std::size_t hash = parsed_url.find('#');
    std::string_view before_fragment = parsed_url.substr(0, hash);
    // The fragment is cut off first, so a "?" inside it does not start a query.
    std::size_t q = before_fragment.find('?');
    return q == std::string_view::npos ? std::string_view() : before_fragment.substr(q + 1);
}

std::optional<std::string> url_host(std::string_view text) {
    auto host = base::url_host_of(text);
    if (!host) return std::nullopt;
    return std::move(host->text);
}

std::string redact_query_pair(std::string_view name, std::string_view value) {
    // Names arrive here already decoded from sanitize_url_for_log, so "%74oken" is matched too.
    if (base::ascii_lower(name).find("token") != std::string::npos) return std::string(name) + "=[REDACTED]";
    return std::string(name) + "=" + std::string(value);
}

std::string sanitize_url_for_log(std::string_view text) {
    auto parsed = parse_url_text(text);
    if (!parsed) return "[invalid URL]";
    std::string pairs;
    for (const auto& [name, value] : form_pairs(url_query(*parsed))) {
        if (!pairs.empty()) pairs += '&';
        pairs += redact_query_pair(name, value);
    }
    std::string base(text.substr(0, text.find('?')));
    // A query without pairs, such as a bare "?", loses its question mark as well.
    if (pairs.empty()) return base;
    return base + "?" + pairs;
}

}  // namespace kestro_vadu::bridge

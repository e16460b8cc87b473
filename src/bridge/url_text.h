#pragma once
// The URL texts that reach the agent from outside (bridge targets, deep
// links, Origin headers): a lenient parse that accepts what browsers and
// desktop launchers hand over, the form-encoded query pairs, and the log
// form of a URL that never shows a token.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro_vadu::bridge {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
using QueryMap = std::map<std::string, std::string>;

// The pairs of an application/x-www-form-urlencoded text, in order: pieces
// between "&" (empty ones skipped), split at the first "=", "+" read as a
// blank, "%XX" resolved (a "%" without two hex digits stays), and bytes that
// do not form UTF-8 replaced by U+FFFD.
QueryPairs form_pairs(std::string_view text);

// The same pairs as a map; a name given again replaces the earlier value.
QueryMap parse_query_string(std::string_view text);

// A URL as the parser writes it: surrounding blanks and control characters
// and inner tabs and line breaks dropped, the scheme in lower case, and bytes
// that may not stand in a URL percent-encoded. None for a text without a
// scheme, with a misplaced character, or of the web schemes without a host.
std::optional<std::string> parse_url_text(std::string_view text);

// The query of a parsed URL: between its first "?" and the "#" after it.
std::string_view url_query(std::string_view parsed_url);

// The host of an absolute URL as a browser writes it (base::url_host_of):
// an ASCII domain in lower case, a dotted IPv4 address only when the whole
// host is one, a bracketed IPv6 address; none when the text is no URL with a
// host a browser accepts.
std::optional<std::string> url_host(std::string_view text);

// One query pair for the log: the value replaced by "[REDACTED]" when the
// name speaks of a token in any ASCII case.
std::string redact_query_pair(std::string_view name, std::string_view value);

// The log form of a URL: the caller's text up to its first "?", then the
// decoded query pairs through redact_query_pair; "[invalid URL]" when the
// text does not parse. The fragment after a query is left out.
std::string sanitize_url_for_log(std::string_view text);

}  // namespace kestro_vadu::bridge

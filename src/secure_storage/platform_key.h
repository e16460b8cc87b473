#pragma once
// The key of a platform URL: the lower-case host, the key of every
// per-server table and the first half of a session key.

#include <string>
#include <string_view>

namespace kestro_vadu::secure_storage {

// The host as a browser reads it (base::url_host_of), in lower case; for a
// text without such a host, the text without its scheme, still encoded. A
// "|" never reaches a key: two platforms never share a key, nor a session
// key its host and file id.
std::string platform_host_of(std::string_view url);

// "{platform host}|{file id}"
std::string session_key(std::string_view platform_url, std::string_view file_id);

// Trimmed; "https://" put in front unless it starts with "https://" or
// "http://"; the empty text stays empty.
std::string ensure_https_scheme(std::string_view text);
// ensure_https_scheme, then every trailing "/" removed (and the blanks
// between them, but not the scheme's "//"): the base URL of a platform's API
// client.
std::string normalize_platform_url(std::string_view text);

}  // namespace kestro_vadu::secure_storage

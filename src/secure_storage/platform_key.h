#pragma once
// The key of a platform URL: the lower-case host, the key of every
// per-server table and the first half of a session key.

#include <string>
#include <string_view>

namespace kestro_vadu::secure_storage {

std::string platform_host_of(std::string_view url);

// "{platform host}|{file id}"
std::string session_key(std::string_view platform_url, std::string_view file_id);

}  // namespace kestro_vadu::secure_storage

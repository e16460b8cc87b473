#pragma once
// Edit requests that wait until their platform has a client and the front
// end is ready.

#include <cstdint>
#include <optional>
#include <string>

namespace kestro_vadu::bridge {

struct PendingVaduRequest {
    std::string file_id;
    std::string folder_id;
    std::string platform_url;
    std::optional<std::string> nonce;
    std::uint64_t queued_at = 0;  // Unix seconds
};

}  // namespace kestro_vadu::bridge

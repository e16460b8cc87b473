#pragma once
// The four parameters of an edit request, under their alias names, read
// from a query (bridge GET, deep links) or a JSON body (bridge POST), and the
// payload of "vadu-request" that every road emits.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "bridge/url_text.h"

namespace kestro_vadu::bridge {

struct BridgeVaduRequest {
    std::string fileId;
    std::string folderId = "0";
    std::string platformUrl;
    std::optional<std::string> nonce;

    bool operator==(const BridgeVaduRequest&) const = default;
};

// Names of each parameter, in order of precedence.
inline constexpr std::array<std::string_view, 3> kFileIdNames{"file", "fileId", "file_id"};
inline constexpr std::array<std::string_view, 3> kFolderIdNames{"folder", "folderId", "folder_id"};
inline constexpr std::array<std::string_view, 3> kPlatformUrlNames{"platform", "platformUrl", "platform_url"};
inline constexpr std::array<std::string_view, 1> kNonceNames{"nonce"};

// The trimmed value of the first name whose value is not blank.
std::optional<std::string> find_param(const QueryMap& query, std::span<const std::string_view> names);

BridgeVaduRequest bridge_request_from_query(const QueryMap& query);

// The body of a POST: one JSON object (any alias, each field at most once,
// other keys ignored) or an array of the fields in order. Error texts carry
// " at line L column C".
base::Result<BridgeVaduRequest> decode_bridge_request(std::string_view body);

std::string default_folder_id();

// The trimmed text, or none when it is blank.
std::optional<std::string> non_empty(std::string_view text);

// {"fileId", "folderId", "nonce" (null when absent), "platformUrl"}.
nlohmann::json vadu_request_payload(std::string_view file_id, std::string_view folder_id, std::string_view platform_url,
                                    const std::optional<std::string>& nonce);

}  // namespace kestro_vadu::bridge

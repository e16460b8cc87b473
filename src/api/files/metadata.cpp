/*
 * Each call sends a GET through the account's client and turns the answer into a record, a yes or
 * no, or an error. Requests for a record by id report a failure as an error, whereas the look-up
 * by name gives no result whatever went wrong and leaves at most a debug line. resolve_moved_file
 * chains three steps: the record by id, then a second request that must answer 404, then the name
 * in the folder. No state is kept between calls.
 */
#include "api/files/metadata.h"

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/transfer_support.h"
#include "base/log.h"
#include "base/text.h"

namespace kestro_vadu::api::files {
namespace {

constexpr std::size_t kLoggedBody = 500;
constexpr std::size_t kQuotedBody = 300;

bool ascii_iequal(std::string_view a, std::string_view b) {
    // Lowering ASCII letters keeps the byte count, so names of different length differ without
    // being lowered.
    return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

}  // namespace

base::Result<FileInfo> get_file_info(const ApiClient& api, std::string_view file_id, const base::Clock& clock) {
    std::string path =
        fmt::format("/file/{}?latest=true&lm_vadu_ts={}", encode_path_segment(file_id), unix_millis(clock));
    auto resp = api.api_get(path);
    if (!resp) return std::move(resp).error();
    if (!resp->is_success())
        return status_error(
            fmt::format("Get file info failed ({}): {}", status_text(resp->status), error_summary(resp->body)),
            resp->status);
    base::log::debug(kFilesLogTarget, "[API] File info response: {}", cut_utf8_bytes(resp->body, kLoggedBody));
    auto info = parse_file_info_text(resp->body);
    if (!info)
        return base::Error(fmt::format("Failed to parse file info: {} — body: {}", info.error().text,
                                       cut_utf8_bytes(resp->body, kQuotedBody)));
    return std::move(*info);
}

bool file_is_gone(const ApiClient& api, std::string_view file_id) {
    auto resp = api.api_get("/file/" + encode_path_segment(file_id));
    // A request that got no answer leaves `resp` without a value, so it counts as not gone, as
    // does every status but 404.
    return resp && resp->status == 404;
}

std::optional<FileInfo> find_in_folder(const ApiClient& api, std::string_view folder_id, std::string_view name) {
    std::string_view folder = base::trim(folder_id);
    std::string_view wanted = base::trim(name);
    // Checked after trimming, so a name of blanks alone ends the call before any request is made.
    if (folder.empty() || wanted.empty()) return std::nullopt;
    auto resp = api.api_get(path_lookup_url(folder, wanted));
    if (!resp) return std::nullopt;
    if (!resp->is_success()) {
        base::log::debug(kFilesLogTarget, "[API] No \"{}\" in folder {} ({})", name, folder_id,
                         status_text(resp->status));
        return std::nullopt;
    }
    auto info = parse_file_info(resp->body);
    if (!info) {
        base::log::debug(kFilesLogTarget, "[API] Path lookup response not understood: {}",
                         cut_utf8_bytes(resp->body, kQuotedBody));
        return std::nullopt;
    }
    // The answer must bear the name asked for: with "a.txt" wanted, a record named "A.TXT" passes
    // and one named "b.txt" gives no result.
    if (!ascii_iequal(info->name, wanted)) return std::nullopt;
    return info;
}

base::Result<FileInfo> resolve_moved_file(const ApiClient& api, std::string_view file_id, std::string_view folder_id,
                                          std::string_view name, const base::Clock& clock) {
    auto info = get_file_info(api, file_id, clock);
    if (info) return info;
    // `info` still holds the first request's error here, and the caller gets it unless the id is
    // gone and the name is found.
    if (!file_is_gone(api, file_id)) return info;
    auto found = find_in_folder(api, folder_id, name);
    if (!found) return info;
    base::log::info(kFilesLogTarget, "[API] {} no longer answers — \"{}\" is now {} in folder {}", file_id, name,
                    found->id, folder_id);
    return std::move(*found);
}

base::Result<FolderInfo> get_folder_info(const ApiClient& api, std::string_view folder_id) {
    auto resp = api.api_get("/folder/" + encode_path_segment(folder_id));
    if (!resp) return std::move(resp).error();
    if (!resp->is_success())
        return status_error(
            fmt::format("Get folder info failed ({}): {}", status_text(resp->status), error_summary(resp->body)),
            resp->status);
    auto info = parse_folder_info_text(resp->body);
    if (!info)
        return base::Error(fmt::format("Failed to parse folder info: {} — body: {}", info.error().text,
                                       cut_utf8_bytes(resp->body, kQuotedBody)));
    return std::move(*info);
}

}  // namespace kestro_vadu::api::files

#include "api/files/metadata.h"

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/transfer_support.h"
#include "app/base/log.h"
#include "app/base/text.h"

namespace kestro_vadu::api::files {
namespace {

constexpr std::size_t kLoggedBody = 500;
constexpr std::size_t kQuotedBody = 300;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && app::ascii_lower(a) == app::ascii_lower(b);
}

}  // namespace

app::Result<FileInfo> get_file_info(const ApiClient& api, std::string_view file_id, const app::Clock& clock) {
    std::string path = fmt::format("/file/{}?latest=true&lm_vadu_ts={}", path_segment(file_id), unix_millis(clock));
    auto resp = api.api_get(path);
    if (!resp) return std::move(resp).error();
    if (!resp->is_success())
        return status_error(
            fmt::format("Get file info failed ({}): {}", status_text(resp->status), error_summary(resp->body)),
            resp->status);
    app::log::debug(kFilesLogTarget, "[API] File info response: {}", cut_utf8_bytes(resp->body, kLoggedBody));
    auto info = parse_file_info_text(resp->body);
    if (!info)
        return app::Error(fmt::format("Failed to parse file info: {} — body: {}", info.error().text,
                                      cut_utf8_bytes(resp->body, kQuotedBody)));
    return std::move(*info);
}

bool file_is_gone(const ApiClient& api, std::string_view file_id) {
    auto resp = api.api_get("/file/" + path_segment(file_id));
    return resp && resp->status == 404;
}

std::optional<FileInfo> find_in_folder(const ApiClient& api, std::string_view folder_id, std::string_view name) {
    std::string_view folder = app::trim(folder_id);
    std::string_view wanted = app::trim(name);
    if (folder.empty() || wanted.empty()) return std::nullopt;
    auto resp = api.api_get(path_lookup_url(folder, wanted));
    if (!resp) return std::nullopt;
    if (!resp->is_success()) {
        app::log::debug(kFilesLogTarget, "[API] No \"{}\" in folder {} ({})", name, folder_id,
                        status_text(resp->status));
        return std::nullopt;
    }
    auto info = parse_file_info(resp->body);
    if (!info) {
        app::log::debug(kFilesLogTarget, "[API] Path lookup response not understood: {}",
                        cut_utf8_bytes(resp->body, kQuotedBody));
        return std::nullopt;
    }
    if (!ascii_iequal(info->name, wanted)) return std::nullopt;
    return info;
}

app::Result<FileInfo> resolve_moved_file(const ApiClient& api, std::string_view file_id, std::string_view folder_id,
                                         std::string_view name, const app::Clock& clock) {
    auto info = get_file_info(api, file_id, clock);
    if (info) return info;
    if (!file_is_gone(api, file_id)) return info;
    auto found = find_in_folder(api, folder_id, name);
    if (!found) return info;
    app::log::info(kFilesLogTarget, "[API] {} no longer answers — \"{}\" is now {} in folder {}", file_id, name,
                   found->id, folder_id);
    return std::move(*found);
}

app::Result<FolderInfo> get_folder_info(const ApiClient& api, std::string_view folder_id) {
    auto resp = api.api_get("/folder/" + path_segment(folder_id));
    if (!resp) return std::move(resp).error();
    if (!resp->is_success())
        return status_error(
            fmt::format("Get folder info failed ({}): {}", status_text(resp->status), error_summary(resp->body)),
            resp->status);
    auto info = parse_folder_info_text(resp->body);
    if (!info)
        return app::Error(fmt::format("Failed to parse folder info: {} — body: {}", info.error().text,
                                      cut_utf8_bytes(resp->body, kQuotedBody)));
    return std::move(*info);
}

}  // namespace kestro_vadu::api::files

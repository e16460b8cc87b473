/*
 * Reads a file's version list from the server and picks the baseline hash to record after an
 * upload. get_file_versions accepts two answer shapes, hands the entries to latest_version_entry
 * and builds the summary from the entry that returns; failures give none, not an error.
 * adopt_server_baseline is separate: it rehashes or recalls the local file and asks the server
 * when that hash differs from the uploaded one.
 */
#include "api/files/versions.h"

#include <vector>

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/transfer_support.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/text.h"

namespace kestro_vadu::api::files {
namespace {

constexpr std::size_t kLoggedBody = 800;

std::optional<std::string> version_date(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    // Keys are tried in this order and one without a text is passed over: {"modification": 5,
    // "date": "x"} gives "x".
    for (const char* key : {"modification", "date", "creation"}) {
        auto it = entry.find(key);
        if (it != entry.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

// Only the first author key that is present counts, whatever it holds.
std::optional<std::string> version_author(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    for (const char* key : {"owner", "user", "author", "created_by", "editor"}) {
        auto it = entry.find(key);
        if (it != entry.end()) return display_name_of(*it);
    }
    return std::nullopt;
}

bool same_md5(std::string_view a, std::string_view b) {
    return base::ascii_lower(base::trim(a)) == base::ascii_lower(base::trim(b));
}

}  // namespace

std::optional<VersionSummary> get_file_versions(const ApiClient& api, std::string_view file_id) {
    auto resp = api.api_get("/file/" + encode_path_segment(file_id) + "/versions");
    if (!resp || !resp->is_success()) return std::nullopt;
    base::log::debug(kFilesLogTarget, "[API] Versions response for {}: {}", file_id,
                     cut_utf8_bytes(resp->body, kLoggedBody));
    auto doc = base::json::parse(resp->body);
    if (!doc) return std::nullopt;
    nlohmann::json answer = base::json::to_nlohmann(*doc);
    // Points into answer, so answer has to stay alive and unchanged until the entries are copied.
    const nlohmann::json* list = nullptr;
    if (answer.is_array()) {
        list = &answer;
    } else if (answer.is_object()) {
        auto it = answer.find("versions");
        if (it != answer.end() && it->is_array()) list = &*it;
    }
    if (list == nullptr || list->empty()) return std::nullopt;

    std::vector<nlohmann::json> entries(list->begin(), list->end());
    const nlohmann::json* newest = latest_version_entry(entries);
    if (newest == nullptr) return std::nullopt;
    return VersionSummary{version_author(*newest), version_date(*newest), entries.size()};
}

std::string adopt_server_baseline(const ApiClient& api, std::string_view file_id,
                                  const std::filesystem::path& local_path, const std::string& uploaded_hash,
                                  const base::Clock& clock, LocalRead read) {
    auto local = read == LocalRead::Afresh ? fresh_md5(local_path) : known_md5(local_path);
    // Equal hashes settle it without a request; a file that cannot be read has no hash and goes on
    // to ask the server.
    if (local && same_md5(*local, uploaded_hash)) return uploaded_hash;
    base::log::info(kFilesLogTarget,
                    "[SYNC] {} changed while it was being sent — taking the server's hash as the baseline", file_id);
    auto info = get_file_info(api, file_id, clock);
    // A failed query or an answer without a hash falls back to the uploaded hash, so the caller
    // gets a baseline in every case.
    if (info && info->hash) return *info->hash;
    return uploaded_hash;
}

}  // namespace kestro_vadu::api::files

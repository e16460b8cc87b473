#include "api/files/upload.h"

#include <system_error>

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/metadata.h"
#include "api/files/records.h"
#include "api/files/transfer_support.h"
#include "base/log.h"
#include "base/md5.h"
#include "base/text.h"

namespace kestro_vadu::api::files {
namespace {

constexpr int kAttempts = 3;
constexpr std::size_t kLoggedBody = 500;

// One streamed PUT of the file's first `size` bytes.
base::Result<Response> put_once(const ApiClient& api, const std::string& url, const Headers& headers,
                                const std::string& user_agent, const std::filesystem::path& local_path,
                                std::uint64_t size, const ProgressCallback& progress) {
    auto file = ReadFile::open(local_path);
    if (!file) return base::Error("Failed to read local file: " + file.error().text);
    std::optional<ProgressReporter> reporter;
    if (progress) reporter = ProgressReporter{progress, size, 0, std::nullopt};
    Request req;
    req.method = "PUT";
    req.url = url;
    req.headers = headers;
    req.headers.emplace_back("User-Agent", user_agent);
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.body = StreamBody{exact_file_stream(std::move(*file), size, std::move(reporter)), size};
    req.timeout = upload_timeout(api, size);
    auto answer = api.upload_http().execute(std::move(req));
    if (auto* err = std::get_if<TransportError>(&answer))
        return base::Error(error_chain_text(*err), std::nullopt, true);
    return std::get<Response>(std::move(answer));
}

}  // namespace

base::Result<Response> api_put_file(const ApiClient& api, std::string_view path,
                                    const std::filesystem::path& local_path, const ProgressCallback& progress) {
    std::string url = api.api_url(path);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return base::Error("Failed to read local file: " + ec.message());
    base::log::debug(kClientLogTarget, "[API] PUT {} ({} bytes)", url, size);
    std::string user_agent = api.user_agent();
    auto headers = api.auth_headers();
    if (!headers) return std::move(headers).error();

    auto first = put_once(api, url, *headers, user_agent, local_path, size, progress);
    if (!first) return base::Error("Upload failed: " + first.error().text, std::nullopt, true);
    base::log::debug(kClientLogTarget, "[API] PUT {} → {}", url, status_text(first->status));
    if (first->status != 401 || !api.refresh_access_token(bearer_token_of(*headers))) return first;

    auto again_headers = api.auth_headers();
    if (!again_headers) return std::move(again_headers).error();
    auto second = put_once(api, url, *again_headers, user_agent, local_path, size, progress);
    if (!second) return base::Error("Upload failed after refresh: " + second.error().text, std::nullopt, true);
    base::log::debug(kClientLogTarget, "[API] PUT {} (retry) → {}", url, status_text(second->status));
    return second;
}

base::Result<std::string> upload_file(const ApiClient& api, std::string_view file_id,
                                      const std::filesystem::path& local_path, const ProgressCallback& progress,
                                      const base::Clock& clock) {
    std::error_code ec;
    const std::uint64_t expected_size = std::filesystem::file_size(local_path, ec);
    if (ec) return base::Error("Failed to read local file metadata: " + ec.message());
    auto hashed = md5_file_hex_overlapped(local_path);
    if (!hashed) return std::move(hashed).error();
    const std::string expected_hash = std::move(*hashed);

    const std::string path = "/file/" + encode_path_segment(file_id) + "/upload";
    base::Error last_error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto resp = api_put_file(api, path, local_path, progress);
        if (!resp) return std::move(resp).error();

        std::string message;
        std::optional<FileInfo> candidate;
        if (!resp->is_success()) {
            last_error = status_error(fmt::format("{} ({})", error_summary(resp->body), status_text(resp->status)),
                                      resp->status);
            if (is_permanent_status(resp->status)) {
                base::log::error(kFilesLogTarget, "[API] Upload rejected for file {} with permanent error: {}", file_id,
                                 last_error.text);
                return last_error;
            }
        } else {
            base::log::debug(kFilesLogTarget, "[API] Upload response ({}): {}", status_text(resp->status),
                             cut_utf8_bytes(resp->body, kLoggedBody));
            auto info = parse_file_info_text(resp->body);
            if (!info) {
                message = "Upload succeeded but response metadata could not be parsed";
            } else {
                auto ok = verify_upload(*info, expected_size, expected_hash);
                if (ok) return file_info_id(std::move(*info), std::string(file_id));
                message = ok.error().text;
                candidate = std::move(*info);
            }

            auto remote = get_file_info(api, file_id, clock);
            if (!remote) {
                message = fmt::format("{}; remote check failed: {}", message, remote.error().text);
            } else {
                auto ok = verify_upload(*remote, expected_size, expected_hash);
                if (ok) return file_info_id(std::move(*remote), std::string(file_id));
                message = fmt::format("{}; remote check: {}", message, ok.error().text);
                candidate = std::move(*remote);
            }

            // The user may have saved again while the file was being sent: then
            // the server holds the newer content, which is just as good.
            auto now_hash = md5_file_hex_overlapped(local_path);
            if (candidate && now_hash && *now_hash != expected_hash) {
                std::error_code size_ec;
                std::uint64_t now_size = std::filesystem::file_size(local_path, size_ec);
                if (size_ec) now_size = 0;
                if (verify_upload(*candidate, now_size, *now_hash)) {
                    base::log::info(kFilesLogTarget,
                                    "[API] {} was saved again while it was being sent — the server already holds the "
                                    "newer content",
                                    file_id);
                    return file_info_id(std::move(*candidate), std::string(file_id));
                }
            }
            last_error = base::Error(message, std::nullopt, true);
        }

        if (attempt < kAttempts) {
            auto pause = std::chrono::milliseconds(400 * attempt);
            base::log::warn(kFilesLogTarget,
                            "[API] Upload verification failed for file {} (attempt {}/{}): {}. Retrying in {}ms",
                            file_id, attempt, kAttempts, last_error.text, pause.count());
            clock.sleep_for(pause);
        }
    }
    base::log::error(kFilesLogTarget, "[API] Upload verification failed after {} attempts: {}", kAttempts,
                     last_error.text);
    return last_error;
}

}  // namespace kestro_vadu::api::files

/*
 * Sends a whole local file in one streamed PUT and accepts the result once the size and MD5 the
 * server reports match the local ones. upload_file drives up to three attempts: it has a digest
 * running, calls api_put_file, then compares file stamps and the server's metadata. api_put_file
 * measures the length and repeats once with new headers when a 401 is followed by a token refresh;
 * put_once does the streaming on the upload client. The stamp held by the digest ties the steps
 * together: it must equal the file's stamp after sending, or the attempt does not count.
 */
#include "api/files/upload.h"

#include <system_error>

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/metadata.h"
#include "api/files/records.h"
#include "api/files/transfer_support.h"
#include "base/log.h"
#include "base/text.h"

namespace kestro_vadu::api::files {
namespace {

constexpr int kAttempts = 3;
constexpr std::size_t kLoggedBody = 500;

// One streamed PUT of the file's first `size` bytes.
base::Result<Response> put_once(const ApiClient& api, const std::string& url, const Headers& headers,
                                const std::string& user_agent, const std::filesystem::path& local_path,
                                std::uint64_t size, const ProgressCallback& progress) {
    // The file is opened anew for each PUT, so a repeat after a token refresh streams from the
    // first byte again.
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
    // The same size bounds the stream and is declared as the body's length, so the two cannot
    // disagree; a file that no longer has that length aborts the request.
    req.body = StreamBody{exact_file_stream(std::move(*file), size, std::move(reporter)), size};
    req.timeout = upload_timeout(api, size);
    // execute keeps a transport failure apart from an answer: an HTTP error status, a 500 for
    // example, comes back as a Response for the caller to judge.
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
    // Measured once for both possible sends: if the file changes length before the second one,
    // that send aborts instead of adapting.
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return base::Error("Failed to read local file: " + ec.message());
    base::log::debug(kClientLogTarget, "[API] PUT {} ({} bytes)", url, size);
    std::string user_agent = api.user_agent();
    auto headers = api.auth_headers();
    if (!headers) return std::move(headers).error();

    auto first = put_once(api, url, *headers, user_agent, local_path, size, progress);
    if (!first) return base::Error("Upload failed: " + first.error().text, std::nullopt, true);
    base::log::debug(kClientLogTarget, "[API] PUT {} → {}", url, status_text(first->status));
    // The refresh is told which token was refused. If it yields nothing, the 401 itself is
    // returned as an answer, and upload_file then treats it as permanent.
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
                                      const base::Clock& clock, std::shared_ptr<PendingMd5> digest) {
    auto initial = file_stamp(local_path);
    if (!initial) return base::Error("Failed to read local file metadata: " + initial.error().text);

    const std::string path = "/file/" + encode_path_segment(file_id) + "/upload";
    base::Error last_error;
    // The server holds other bytes than the digest describes although the
    // file kept its stamp: only a read made now tells what it holds (a write
    // through a shared mapping moves no time).
    bool digest_doubted = false;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        // The file is hashed while it is sent. A digest from before (a block
        // attempt's, or an earlier attempt's) serves as long as the file kept
        // the stamp it had when that digest began.
        auto now = file_stamp(local_path);
        // A digest is started anew when there is none, the file cannot be examined, its stamp
        // moved, or a check has failed before. After a 503 with an untouched file none of these
        // holds, and the second attempt reuses the first one's digest.
        if (!digest || !now || *now != digest->stamp() || digest_doubted) {
            auto started = PendingMd5::start(local_path, digest_doubted ? LocalRead::Afresh : LocalRead::Remembered);
            if (!started) return std::move(started).error();
            digest = std::move(*started);
        }
        auto resp = api_put_file(api, path, local_path, progress);
        // No answer at all ends the call here; the loop repeats attempts that were answered but
        // refused for a while or not verified.
        if (!resp) return std::move(resp).error();

        std::string message;
        if (!resp->is_success()) {
            last_error = status_error(fmt::format("{} ({})", error_summary(resp->body), status_text(resp->status)),
                                      resp->status);
            // A 403 or 404 would meet the same refusal again, so it ends the loop; a 503, 408 or
            // 429 goes on to the pause.
            if (is_permanent_status(resp->status)) {
                base::log::error(kFilesLogTarget, "[API] Upload rejected for file {} with permanent error: {}", file_id,
                                 last_error.text);
                return last_error;
            }
        } else {
            base::log::debug(kFilesLogTarget, "[API] Upload response ({}): {}", status_text(resp->status),
                             cut_utf8_bytes(resp->body, kLoggedBody));
            auto hashed = digest->get();
            if (!hashed) return std::move(hashed).error();
            // What the server holds is what the file held only if the file
            // kept its stamp from the start of hashing to the end of sending;
            // otherwise (an editor saved meanwhile) it may be a mix of both.
            auto after = file_stamp(local_path);
            if (!after || *after != digest->stamp()) {
                message = std::string(kChangedWhileSending);
            } else {
                const std::uint64_t size = digest->stamp().size;
                auto accepted = [&](FileInfo info) {
                    // The user may have saved again since the call began: the
                    // server then holds the newer content, which is just as good.
                    if (digest->stamp() != *initial)
                        base::log::info(kFilesLogTarget,
                                        "[API] {} was saved again while it was being sent — the server already holds "
                                        "the newer content",
                                        file_id);
                    return file_info_id(std::move(info), std::string(file_id));
                };
                auto info = parse_file_info_text(resp->body);
                if (!info) {
                    message = "Upload succeeded but response metadata could not be parsed";
                } else {
                    // The upload's own answer is tried first, as it costs no further request; a
                    // mismatch or unreadable metadata leads to the separate query below, and its
                    // message is carried along.
                    auto ok = verify_upload(*info, size, *hashed);
                    if (ok) return accepted(std::move(*info));
                    message = ok.error().text;
                }

                auto remote = get_file_info(api, file_id, clock);
                if (!remote) {
                    message = fmt::format("{}; remote check failed: {}", message, remote.error().text);
                } else {
                    auto ok = verify_upload(*remote, size, *hashed);
                    if (ok) return accepted(std::move(*remote));
                    message = fmt::format("{}; remote check: {}", message, ok.error().text);
                }
            }
            last_error = base::Error(message, std::nullopt, true);
            // Set after a changed file as well as after a mismatch and not cleared again, so each
            // later attempt hashes the file's bytes afresh.
            digest_doubted = true;
        }

        if (attempt < kAttempts) {
            // Grows with the attempt: 400 * 1 = 400 ms, then 400 * 2 = 800 ms. The third failure
            // skips the pause and falls out of the loop.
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

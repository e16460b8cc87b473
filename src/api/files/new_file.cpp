#include "api/files/new_file.h"

#include <random>
#include <system_error>

#include <fmt/format.h>

#include "api/files/md5.h"
#include "api/files/transfer_support.h"
#include "app/base/log.h"
#include "blockmode/api.h"

namespace kestro_vadu::api::files {
namespace {

constexpr std::size_t kLoggedBody = 500;
constexpr std::size_t kQuotedBody = 300;

app::Result<FileInfo> block_mode_create(const ApiClient& api, std::string_view name, std::string_view folder_id,
                                        const std::filesystem::path& local_path, std::string_view task,
                                        const ProgressCallback& progress) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return app::Error("Cannot read file metadata: " + ec.message());
    if (size >= blockmode::kBlockModeSizeLimit)
        return app::Error(fmt::format("{} bytes is beyond block mode — use a full transfer", size));
    auto local_hashes = blockmode::block_md5_list(local_path);
    if (!local_hashes) return std::move(local_hashes).error();
    auto md5_hex = md5_file_hex(local_path);
    if (!md5_hex) return std::move(md5_hex).error();
    auto md5 = blockmode::parse_md5_hex(*md5_hex);
    if (!md5) return std::move(md5).error();

    auto outcome = blockmode::sync_check(api, name, *md5_hex, folder_id, task, size);
    if (!outcome) return std::move(outcome).error();
    app::Result<blockmode::Bytes> body = app::Error("");
    if (auto* up = std::get_if<blockmode::UpToDate>(&*outcome)) {
        if (up->file) return std::move(*up->file);
        return app::Error("sync/check returned 200 without file metadata");
    } else if (std::holds_alternative<blockmode::NotFound>(*outcome)) {
        body = blockmode::plan_new_file_upload(folder_id, name, *local_hashes, local_path, size, *md5);
    } else if (auto* delta = std::get_if<blockmode::Delta>(&*outcome)) {
        body = blockmode::plan_block_upload(api, delta->file_id, *local_hashes, delta->hashes, local_path, *md5, size);
    } else {
        return app::Error("Resuming a new-file block upload is not supported without cached request data");
    }
    if (!body) return std::move(body).error();
    return blockmode::upload_blocks(api, task, std::move(*body), progress);
}

std::string random_boundary() {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out = "----kestro-vadu-";
    for (int i = 0; i < 32; ++i) out.push_back(hex[rd() & 15]);
    return out;
}

app::Result<FileInfo> multipart_create(const ApiClient& api, std::string_view name, std::string_view folder_id,
                                       const std::filesystem::path& local_path, std::uint64_t announced,
                                       const ProgressCallback& progress) {
    if (progress) progress(0, announced);
    std::string url = api.api_url("/file/upload");
    auto headers = api.auth_headers();
    if (!headers) return std::move(headers).error();
    std::string user_agent = api.user_agent();

    auto file = ReadFile::open(local_path);
    if (!file) return app::Error("Cannot read local file: " + file.error().text);
    auto size = (*file)->size();
    if (!size) return app::Error("Cannot read local file: " + size.error().text);

    // The form is written here rather than by the HTTP layer so that the
    // file name's escaping is ours and the file part streams exactly the
    // length measured above.
    const std::string boundary = random_boundary();
    std::string head = fmt::format(
        "--{0}\r\nContent-Disposition: form-data; name=\"folderId\"\r\n\r\n{1}\r\n"
        "--{0}\r\nContent-Disposition: form-data; name=\"targetFile\"; filename=\"{2}\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n",
        boundary, folder_id, multipart_file_name(name));
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    const std::uint64_t body_size = head.size() + *size + tail.size();

    Request req;
    req.method = "POST";
    req.url = url;
    req.headers = std::move(*headers);
    req.headers.emplace_back("User-Agent", user_agent);
    req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = StreamBody{
        framed_stream(std::move(head), exact_file_stream(std::move(*file), *size, std::nullopt), std::move(tail)),
        body_size};
    req.timeout = upload_timeout(api, *size);
    auto answer = api.upload_http().execute(std::move(req));
    if (auto* err = std::get_if<TransportError>(&answer))
        return app::Error("File creation failed: " + error_chain_text(*err), std::nullopt, true);
    const auto& resp = std::get<Response>(answer);
    if (!resp.is_success())
        return status_error(fmt::format("File creation failed for \"{}\" in folder {} ({}): {}", name, folder_id,
                                        status_text(resp.status), resp.body),
                            resp.status);
    app::log::debug(kFilesLogTarget, "[API] Create file response: {}", cut_utf8_bytes(resp.body, kLoggedBody));
    auto info = parse_file_info_text(resp.body);
    if (!info)
        return app::Error(fmt::format("Failed to parse new file info: {} — body: {}", info.error().text,
                                      cut_utf8_bytes(resp.body, kQuotedBody)));
    if (progress) progress(announced, announced);
    return std::move(*info);
}

}  // namespace

std::string multipart_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\r':
                out += "%0D";
                break;
            case '\n':
                out += "%0A";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

app::Result<FileInfo> create_file(const ApiClient& api, std::string_view name, std::string_view folder_id,
                                  const std::filesystem::path& local_path, std::string_view task,
                                  const ProgressCallback& progress) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return app::Error("Cannot read file metadata: " + ec.message());
    if (size >= blockmode::kBlockModeMinSize) {
        app::log::debug(kFilesLogTarget, "[UPLOAD] {} ({} bytes) — trying block mode for new target", name, size);
        auto created = block_mode_create(api, name, folder_id, local_path, task, progress);
        if (created) return created;
        app::log::warn(kFilesLogTarget,
                       "[UPLOAD] Block mode failed for new file {}, falling back to multipart upload: {}", name,
                       created.error().text);
    }
    return multipart_create(api, name, folder_id, local_path, size, progress);
}

}  // namespace kestro_vadu::api::files

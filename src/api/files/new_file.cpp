/*
 * Sends a local file to the server as a new one, in a multipart form whose head and tail are
 * strings and whose middle is streamed from disk. The file is opened and measured before the form
 * is framed, since the body size given to the HTTP layer is head, file and tail added up. The open
 * handle then passes to the stream, so the bytes sent come from the very file that was measured.
 * The call succeeds only when the answer parses as a file record.
 */
#include "api/files/new_file.h"

#include <random>

#include <fmt/format.h>

#include "api/files/transfer_support.h"
#include "base/log.h"

namespace kestro_vadu::api::files {
namespace {

constexpr std::size_t kLoggedBody = 500;
constexpr std::size_t kQuotedBody = 300;

std::string random_boundary() {
    static constexpr char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out = "----kestro-vadu-";
    // The low four bits pick one of 16 digits, so 32 digits give 128 bits and a clash with bytes
    // in the file is practically ruled out. With its 16-character prefix the boundary has 48
    // characters, within the 70 that multipart allows.
    for (int i = 0; i < 32; ++i) out.push_back(hex[rd() & 15]);
    return out;
}

}  // namespace

// Works byte by byte, so UTF-8 letters pass unchanged; the name a"b\c goes out as a\"b\\c.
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

base::Result<FileInfo> create_file_multipart(const ApiClient& api, std::string_view name, std::string_view folder_id,
                                             const std::filesystem::path& local_path, std::uint64_t announced,
                                             const ProgressCallback& progress) {
    // Escaping would put the text %0D or %0A into the name, which makes it another name, so such a
    // name is refused before the file is opened.
    if (name.find_first_of("\r\n") != std::string_view::npos)
        return base::Error("The file name holds a line break, which the server cannot take");
    if (progress) progress(0, announced);
    std::string url = api.api_url("/file/upload");
    auto headers = api.auth_headers();
    if (!headers) return std::move(headers).error();
    std::string user_agent = api.user_agent();

    auto file = ReadFile::open(local_path);
    if (!file) return base::Error("Cannot read local file: " + file.error().text);
    auto size = (*file)->size();
    if (!size) return base::Error("Cannot read local file: " + size.error().text);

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
    // Summed before `head` and `tail` are moved away, and it must equal what the stream yields.
    // The tail is 4 + 48 + 4 = 56 bytes, so a 300-byte head and a 1000-byte file make 1356.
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
    // No answer came, so the error carries no status and is marked temporary.
    if (auto* err = std::get_if<TransportError>(&answer))
        return base::Error("File creation failed: " + error_chain_text(*err), std::nullopt, true);
    const auto& resp = std::get<Response>(answer);
    if (!resp.is_success())
        return status_error(fmt::format("File creation failed for \"{}\" in folder {} ({}): {}", name, folder_id,
                                        status_text(resp.status), resp.body),
                            resp.status);
    base::log::debug(kFilesLogTarget, "[API] Create file response: {}", cut_utf8_bytes(resp.body, kLoggedBody));
    auto info = parse_file_info_text(resp.body);
    if (!info)
        return base::Error(fmt::format("Failed to parse new file info: {} — body: {}", info.error().text,
                                       cut_utf8_bytes(resp.body, kQuotedBody)));
    // Reported only once the record is parsed, so a failed creation never shows as complete.
    if (progress) progress(announced, announced);
    return std::move(*info);
}

}  // namespace kestro_vadu::api::files

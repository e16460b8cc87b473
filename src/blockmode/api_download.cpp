#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "api/files/transfer_support.h"
#include "base/log.h"
#include "base/text.h"
#include "blockmode/api.h"
#include "blockmode/matcher.h"
#include "blockmode/ranges.h"

namespace kestro_vadu::blockmode {
namespace {

// Room for the part headers and delimiters of a multipart answer beyond the
// bytes asked for; a server that sends more is not read any further.
constexpr std::uint64_t kPartHeaderAllowance = 4096;
constexpr std::uint64_t kMultipartAllowance = 65536;
// Error answers are quoted in the error text; beyond this they are cut.
constexpr std::size_t kErrorBodyCap = 4096;

// What one Range request brought back, collected under a byte limit so that
// a server that ignores the Range (or lies about its parts) cannot make the
// agent hold a whole file in memory.
struct RangeAnswer {
    int status = 0;
    std::string content_type;
    bool accepted = false;  // a status whose body is the data we asked for
    Bytes body;
    std::string error_body;
    bool over_limit = false;
    bool error_body_cut = false;
};

std::string header_text(const api::Headers& headers, std::string_view name) {
    auto v = api::find_header(headers, name);
    if (!v) return {};
    for (char c : *v) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b >= 0x7F) return {};
    }
    return *v;
}

// Every action of the plan writes inside the file the server described:
// sub-block numbers and offsets come from the server, and one past the end
// would make the rebuilt file grow without bound.
base::Result<void> check_plan_inside(const BlockPlan& plan, std::uint64_t size) {
    for (const auto& action : plan) {
        std::uint64_t at = 0;
        if (const auto* add = std::get_if<AddBlock>(&action))
            at = add->offset;
        else if (const auto* copy = std::get_if<CopyBlock>(&action))
            at = copy->offset;
        else
            at = std::uint64_t{std::get<CopySubBlock>(action).sub_block} * kSubBlockSize;
        if (at >= size)
            return base::Error(fmt::format("Block plan writes at {} past the end of the {}-byte file", at, size));
    }
    return {};
}

bool file_metadata_readable(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st);
}

}  // namespace

namespace {
// The name with its extension replaced, cut where the name limit needs it.
std::filesystem::path with_work_extension(const std::filesystem::path& local_path, std::string_view extension) {
    const std::string stem = local_path.stem().native();
    return local_path.parent_path() / base::fit_file_name("", stem, extension);
}
}  // namespace

std::filesystem::path rebuilt_work_path(const std::filesystem::path& local_path) {
    return with_work_extension(local_path, ".tmp_blockmode");
}

std::filesystem::path empty_source_path(const std::filesystem::path& local_path) {
    return with_work_extension(local_path, ".tmp_empty");
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    static constexpr std::string_view key = "boundary=";
    auto at = content_type.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_type.substr(at + key.size());
    rest = rest.substr(0, rest.find(key));
    // A boundary cannot hold ";" (RFC 2046), so a parameter after it ends it.
    rest = rest.substr(0, rest.find(';'));
    rest = base::trim(rest);
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    return std::string(rest);
}

base::Result<void> download_blocks(const api::ApiClient& api, std::string_view file_id,
                                   const std::filesystem::path& local_path, std::uint64_t expected_size,
                                   std::string_view expected_md5, const api::ProgressCallback& progress) {
    if (expected_size >= kBlockModeSizeLimit)
        return base::Error(fmt::format("{} bytes is beyond block mode — use a full transfer", expected_size));

    auto server_hashes = fetch_master_hashes(api, file_id);
    if (!server_hashes) return std::move(server_hashes).error();
    if (server_hashes->empty()) return base::Error("Remote file has no block hashes (empty file?)");

    const bool have_local = file_metadata_readable(local_path);
    std::vector<std::string> local_hashes;
    if (have_local) {
        // A copy this process read or wrote and nobody changed since is
        // described without reading it.
        if (auto known = api::files::remembered_content(local_path);
            known && known->stamp.size < api::files::kContentBlocksSizeLimit) {
            local_hashes = std::move(known->block_md5s);
        } else {
            auto hashed = block_md5_list(local_path);
            if (!hashed) return std::move(hashed).error();
            local_hashes = std::move(*hashed);
        }
    }

    std::vector<std::uint32_t> changed = blocks_missing_from(local_hashes, *server_hashes);
    std::optional<SubBlockIndex> index;
    if (!changed.empty() && !local_hashes.empty()) {
        auto fetched = fetch_sub_block_signatures(api, file_id, changed);
        if (!fetched) return std::move(fetched).error();
        index = std::move(*fetched);
    }

    // A copy that differs too much for the limit is given up as soon as the
    // scan is sure of it: the whole file then comes down instead.
    auto plan = diff_download_blocks(*server_hashes, local_hashes, local_path, expected_size, index ? &*index : nullptr,
                                     kMaxNewBytes);
    if (!plan) return std::move(plan).error();
    auto limit = check_new_bytes(*plan);
    if (!limit) return std::move(limit).error();
    if (auto inside = check_plan_inside(*plan, expected_size); !inside) return std::move(inside).error();
    std::size_t adds = 0;
    for (const auto& a : *plan) adds += std::holds_alternative<AddBlock>(a) ? 1 : 0;
    base::log::debug(kApiLogTarget, "[BLOCK] Download actions: {} total ({} copy, {} download)", plan->size(),
                     plan->size() - adds, adds);
    if (progress) progress(0, expected_size);

    // The fetched bytes stay in the answer's body; the parts show where.
    Bytes fetched_body;
    std::vector<ByteRangeView> parts;
    const std::vector<ByteRange> ranges = adds > 0 ? coalesce_ranges(*plan) : std::vector<ByteRange>{};
    if (!ranges.empty()) {
        base::log::debug(kApiLogTarget, "[BLOCK] Downloading {} range(s)", ranges.size());
        const bool single = ranges.size() == 1;
        std::uint64_t wanted = 0;
        for (const auto& r : ranges) wanted += r.last - r.first + 1;
        const std::uint64_t body_limit =
            single ? wanted : wanted + kPartHeaderAllowance * ranges.size() + kMultipartAllowance;

        std::string url = api.api_url("/file/" + api::encode_path_segment(file_id) + "/download");
        auto headers = api.auth_headers();
        if (!headers) return std::move(headers).error();

        RangeAnswer answer;
        api::Request req;
        req.method = "GET";
        req.url = url;
        req.headers = std::move(*headers);
        req.headers.emplace_back("Range", range_header_value(ranges));
        req.sink = api::BodySink{
            [&answer, single, body_limit](int status, const api::Headers& h) {
                answer.status = status;
                answer.content_type = header_text(h, "Content-Type");
                answer.accepted = single ? (status == 200 || status == 206) : status == 206;
                // Room for the part headers too: a body that outgrew its room
                // would be moved into one twice its size.
                if (answer.accepted) answer.body.reserve(static_cast<std::size_t>(body_limit));
                return true;
            },
            [&answer, body_limit](std::string_view data) -> base::Result<void> {
                if (answer.accepted) {
                    if (answer.body.size() + data.size() > body_limit) {
                        answer.over_limit = true;
                        return base::Error(fmt::format("answer longer than the {} bytes asked for", body_limit));
                    }
                    answer.body.insert(answer.body.end(), data.begin(), data.end());
                    return {};
                }
                std::size_t room = kErrorBodyCap - answer.error_body.size();
                answer.error_body.append(data.substr(0, room));
                if (data.size() > room) {
                    answer.error_body_cut = true;
                    return base::Error("error answer too long");
                }
                return {};
            }};
        auto sent = api.download_http().execute(std::move(req));
        if (auto* err = std::get_if<api::TransportError>(&sent)) {
            if (answer.over_limit && answer.status == 200)
                return base::Error(fmt::format(
                    "Range download failed: the server ignored the Range and sent more than the {} bytes asked for",
                    body_limit));
            if (answer.over_limit)
                return base::Error(
                    fmt::format("Range download failed: the answer is longer than the {} bytes asked for", body_limit));
            if (!answer.error_body_cut) {
                std::string chain = api::error_chain_text(*err);
                if (answer.status != 0 && answer.accepted)
                    return base::Error(
                        (single ? "Failed to read range response: " : "Failed to read multipart body: ") + chain,
                        std::nullopt, true);
                return base::Error("Range download failed: " + chain, std::nullopt, true);
            }
            // A long error answer: cut, and reported by its status below.
        }

        if (single) {
            if (!answer.accepted)
                return api::files::status_error(
                    fmt::format("Range download failed ({}): {}", answer.status, answer.error_body), answer.status);
            fetched_body = std::move(answer.body);
            parts.push_back(ByteRangeView{ranges.front().first, fetched_body});
        } else {
            if (!answer.accepted)
                return api::files::status_error(
                    fmt::format("Multipart range download failed ({}): {}", answer.status, answer.error_body),
                    answer.status);
            auto boundary = multipart_boundary(answer.content_type);
            if (!boundary) return base::Error("Missing boundary in multipart response: " + answer.content_type);
            fetched_body = std::move(answer.body);
            auto split = multipart_byterange_views(fetched_body, *boundary);
            if (!split) return std::move(split).error();
            parts = std::move(*split);
        }
    }
    if (adds > 0 && progress) {
        std::uint64_t fetched = 0;
        for (const auto& p : parts) fetched += p.data.size();
        progress(fetched, expected_size);
    }

    std::filesystem::path source = local_path;
    const std::filesystem::path empty_source = empty_source_path(local_path);
    if (!have_local) {
        ::unlink(empty_source.c_str());  // a crash's leftover; a link is never followed
        int fd = ::open(empty_source.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return base::Error(std::string("Cannot create empty source: ") + std::strerror(errno));
        ::close(fd);
        source = empty_source;
    }
    const std::filesystem::path work = rebuilt_work_path(local_path);
    // The new copy is described from the bytes as they are written, so that
    // the next save of it need not hash its unchanged blocks again.
    api::files::WrittenContent written;
    auto rebuilt = reconstruct_file_from_views(source, work, *plan, parts, expected_md5,
                                               [&written](std::span<const std::uint8_t> bytes) { written.add(bytes); });
    if (rebuilt) written.finished(work);
    if (source != local_path) {
        std::error_code ignored;
        std::filesystem::remove(source, ignored);
    }
    if (!rebuilt) {
        std::error_code ignored;
        std::filesystem::remove(work, ignored);
        return base::Error("File reconstruction failed: " + rebuilt.error().text);
    }
    if (int e = api::files::rename_over(work, local_path); e != 0)
        return base::Error("Cannot replace file after reconstruction: " +
                           std::error_code(e, std::generic_category()).message());
    // Its MD5 was just checked against the server's, and so it is the
    // server's file, which the server's block MD5s describe.
    written.remember_at(local_path, std::string(base::trim(expected_md5)), std::move(*server_hashes));
    if (progress) progress(expected_size, expected_size);
    base::log::debug(kApiLogTarget, "[BLOCK] Download completed");
    return {};
}

}  // namespace kestro_vadu::blockmode

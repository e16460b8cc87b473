#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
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

// What one Range request brought back, read under a byte limit so that a
// server that ignores the Range (or lies about its parts) cannot make the
// agent take in a whole file. The data of an accepted answer go to the
// rebuild as they arrive; none of them is held.
struct RangeAnswer {
    int status = 0;
    std::string content_type;
    bool accepted = false;  // a status whose body is the data we asked for
    std::uint64_t received = 0;
    std::string error_body;
    bool over_limit = false;
    bool error_body_cut = false;
    // Several ranges: the reader of the parts, when the answer names a
    // boundary, and the first error it found.
    std::optional<MultipartReader> parts;
    std::optional<base::Error> parse_error;
    std::uint64_t fetched = 0;  // bytes of the parts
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

// The empty source of a rebuild without a local copy, removed when the
// call ends.
struct EmptySource {
    std::filesystem::path path;
    bool made = false;
    ~EmptySource() { remove(); }
    base::Result<void> make() {
        ::unlink(path.c_str());  // a crash's leftover; a link is never followed
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return base::Error(std::string("Cannot create empty source: ") + std::strerror(errno));
        ::close(fd);
        made = true;
        return {};
    }
    void remove() {
        std::error_code ignored;
        if (std::exchange(made, false)) std::filesystem::remove(path, ignored);
    }
};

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

    // The rebuild starts when the fetched bytes start to come (at once when
    // nothing is fetched), from the local copy or, without one, from an
    // empty file made for it, which never outlives the call.
    EmptySource empty{empty_source_path(local_path)};
    std::optional<base::Error> no_empty_source;
    const std::filesystem::path work = rebuilt_work_path(local_path);
    // The new copy is described from the bytes as they are written, so that
    // the next save of it need not hash its unchanged blocks again.
    api::files::WrittenContent written;
    std::optional<StreamedRebuild> rebuild;
    auto start_rebuild = [&] {
        if (!have_local) {
            if (auto made = empty.make(); !made) {
                no_empty_source = std::move(made).error();
                return;
            }
        }
        rebuild.emplace(have_local ? local_path : empty.path, work, *plan, expected_md5,
                        [&written](std::span<const std::uint8_t> bytes) { written.add(bytes); });
    };

    const std::vector<ByteRange> ranges = adds > 0 ? coalesce_ranges(*plan) : std::vector<ByteRange>{};
    std::uint64_t fetched = 0;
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
            [&](int status, const api::Headers& h) {
                answer.status = status;
                answer.content_type = header_text(h, "Content-Type");
                answer.accepted = single ? (status == 200 || status == 206) : status == 206;
                if (!answer.accepted) return true;
                if (single) {
                    start_rebuild();
                    if (rebuild) rebuild->begin_part(ranges.front().first, wanted);
                } else if (auto boundary = multipart_boundary(answer.content_type)) {
                    start_rebuild();
                    answer.parts.emplace(
                        *boundary,
                        [&](const ByteRange& r) {
                            // A range to the largest offset has no length in 64 bits.
                            const std::uint64_t span = r.last - r.first;
                            const std::uint64_t length = span + (span < std::numeric_limits<std::uint64_t>::max());
                            if (rebuild) rebuild->begin_part(r.first, length);
                        },
                        [&](std::span<const std::uint8_t> bytes) {
                            answer.fetched += bytes.size();
                            if (rebuild) rebuild->part_bytes(bytes);
                        });
                }
                return true;
            },
            [&answer, &rebuild, single, body_limit](std::string_view data) -> base::Result<void> {
                if (answer.accepted) {
                    if (answer.received + data.size() > body_limit) {
                        answer.over_limit = true;
                        return base::Error(fmt::format("answer longer than the {} bytes asked for", body_limit));
                    }
                    answer.received += data.size();
                    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data.data()),
                                                              data.size());
                    if (single) {
                        answer.fetched += bytes.size();
                        if (rebuild) rebuild->part_bytes(bytes);
                    } else if (answer.parts && !answer.parse_error) {
                        // A malformed body is still read to its end: how the
                        // transfer ends comes first.
                        if (auto fed = answer.parts->feed(bytes); !fed) answer.parse_error = std::move(fed).error();
                    }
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

        if (!answer.accepted)
            return api::files::status_error(
                fmt::format("{} download failed ({}): {}", single ? "Range" : "Multipart range", answer.status,
                            answer.error_body),
                answer.status);
        if (!single) {
            if (!answer.parts) return base::Error("Missing boundary in multipart response: " + answer.content_type);
            if (answer.parse_error) return std::move(*answer.parse_error);
            if (auto end = answer.parts->finish(); !end) return std::move(end).error();
        }
        fetched = answer.fetched;
    }
    if (adds > 0 && progress) progress(fetched, expected_size);

    if (!rebuild && !no_empty_source) start_rebuild();
    if (no_empty_source) return std::move(*no_empty_source);
    auto rebuilt = rebuild->finish();
    // Out of order, the parts were not shown in order: the copy is then
    // read afresh the next time it is needed.
    if (rebuilt && *rebuilt) written.finished(work);
    rebuild.reset();
    empty.remove();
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

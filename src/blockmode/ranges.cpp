#include "blockmode/ranges.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.h"
#include "blockmode/file_io.h"
#include "blockmode/rebuild.h"

namespace kestro_vadu::blockmode {
namespace {

constexpr std::size_t kCopyBuffer = 65'536;

constexpr std::string_view kNoEndOfHeaders = "Malformed multipart part: no end of headers";
constexpr std::string_view kNoContentRange = "Multipart part without a usable Content-Range";

// An unsigned decimal as the server writes it: digits, one leading "+".
std::optional<std::uint64_t> read_u64_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The first and last offset of the part's first content-range header line.
std::optional<ByteRange> content_range_of(std::string_view raw_headers) {
    const std::string headers = base::utf8_sanitize(raw_headers);
    std::string_view rest = headers;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        static constexpr std::string_view kName = "content-range:";
        if (line.size() < kName.size() || base::ascii_lower(line.substr(0, kName.size())) != kName) continue;

        static constexpr std::string_view kUnit = "bytes ";
        auto unit = line.find(kUnit);
        if (unit == std::string_view::npos) return std::nullopt;
        std::string_view value = line.substr(unit + kUnit.size());
        value = value.substr(0, value.find(kUnit));
        value = value.substr(0, value.find('/'));
        auto dash = value.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        auto first = read_u64_decimal(base::trim(value.substr(0, dash)));
        auto last = read_u64_decimal(base::trim(value.substr(dash + 1)));
        if (!first || !last || *last < *first) return std::nullopt;
        return ByteRange{*first, *last};
    }
    return std::nullopt;
}

// The size of the file the plan builds, as far as the plan can tell (a block
// copy counts whole even when the source's last block is shorter).
std::uint64_t planned_extent(const BlockPlan& plan) {
    std::uint64_t extent = 0;
    for (const auto& action : plan) {
        std::uint64_t end = 0;
        if (const auto* add = std::get_if<AddBlock>(&action))
            end = add->offset + add->length;
        else if (const auto* copy = std::get_if<CopyBlock>(&action))
            end = copy->offset + kBlockSize;
        else
            end = (std::uint64_t{std::get<CopySubBlock>(action).sub_block} + 1) * kSubBlockSize;
        extent = std::max(extent, end);
    }
    return extent;
}

// A new file beside the destination, readable and writable, with the
// destination's permissions when it exists, else private to the user: the
// work file becomes a working copy, and working copies are 0600.
struct WorkFile {
    detail::Fd fd;
    std::filesystem::path path;
};

base::Result<WorkFile> create_work_file(const std::filesystem::path& destination) {
    // One name per destination: a rebuild cut short by a crash leaves its
    // work file behind, and the next rebuild of that destination (they never
    // run side by side: the working copy's transfers take turns) takes its
    // place instead of adding one more.
    const std::filesystem::path dir = destination.parent_path();
    const std::string name = base::fit_file_name(".", destination.filename().native(), ".rebuild");
    const std::filesystem::path p = dir.empty() ? std::filesystem::path(name) : dir / name;
    ::unlink(p.c_str());  // a link there goes, and is never followed
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Error("Cannot create destination file: " + base::errno_text(errno));
    struct stat st {};
    if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    return WorkFile{detail::Fd(fd), p};
}

base::Result<void> build_into(int src, int dst, const BlockPlan& plan, std::span<const ByteRangeView> parts,
                              std::optional<std::string_view> expected_md5, const WrittenBytes& show) {
    // Copies then parts decide each byte; the file is written front to back
    // and its MD5 computed as it is written, instead of reading it back.
    auto written = detail::write_in_order(src, dst, plan, parts, expected_md5.has_value(), show);
    if (!written) return written.error();
    if (expected_md5) {
        const std::string& actual = **written;
        std::string_view want = base::trim(*expected_md5);
        if (base::ascii_lower(want) != actual)
            return base::Error(
                fmt::format("MD5 mismatch after reconstruction: expected={} actual={}", *expected_md5, actual));
    }
    // On disk before it replaces the working copy, so that a power loss
    // leaves the old version or the new one, never an empty file.
    if (::fsync(dst) != 0) return base::Error("Write failed in dest: " + base::errno_text(errno));
    return {};
}

}  // namespace

std::vector<ByteRange> add_block_ranges(const BlockPlan& plan) {
    std::vector<ByteRange> out;
    for (const auto& action : plan)
        if (const auto* add = std::get_if<AddBlock>(&action); add != nullptr && add->length > 0)
            out.push_back(ByteRange{add->offset, add->offset + add->length - 1});
    return out;
}

std::vector<ByteRange> coalesce_ranges(const BlockPlan& plan) {
    std::vector<ByteRange> ranges = add_block_ranges(plan);
    if (ranges.empty()) return ranges;
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> out;
    ByteRange cur = ranges.front();
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const ByteRange& r = ranges[i];
        if (r.first <= cur.last || r.first - cur.last == 1) {
            cur.last = std::max(cur.last, r.last);
        } else {
            out.push_back(cur);
            cur = r;
        }
    }
    out.push_back(cur);
    return out;
}

std::string range_header_value(std::span<const ByteRange> ranges) {
    std::string out = "bytes=";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += fmt::format("{}-{}", ranges[i].first, ranges[i].last);
    }
    return out;
}

base::Result<std::vector<ByteRangePart>> parse_multipart_byteranges(std::span<const std::uint8_t> body,
                                                                    std::string_view boundary) {
    auto views = multipart_byterange_views(body, boundary);
    if (!views) return std::move(views).error();
    std::vector<ByteRangePart> parts;
    parts.reserve(views->size());
    for (const auto& v : *views)
        parts.push_back(ByteRangePart{v.start, std::vector<std::uint8_t>(v.data.begin(), v.data.end())});
    return parts;
}

base::Result<std::vector<ByteRangeView>> multipart_byterange_views(std::span<const std::uint8_t> body_bytes,
                                                                   std::string_view boundary) {
    const std::string_view body(reinterpret_cast<const char*>(body_bytes.data()), body_bytes.size());
    const std::string marker = "--" + std::string(boundary);
    std::vector<ByteRangeView> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t at = body.find(marker, pos);
        if (at == std::string_view::npos) break;
        const std::size_t after = at + marker.size();
        if (body.size() - after < 2) return base::Error(std::string(kNoEndOfHeaders));
        if (body.substr(after, 2) == "--") break;  // the closing marker

        std::size_t crlf = body.find("\r\n\r\n", after);
        std::size_t lf = body.find("\n\n", after);
        std::size_t sep = std::min(crlf, lf);
        if (sep == std::string_view::npos) return base::Error(std::string(kNoEndOfHeaders));
        const std::size_t data_at = sep + (sep == crlf ? 4 : 2);

        auto range = content_range_of(body.substr(after, sep - after));
        if (!range) return base::Error(std::string(kNoContentRange));
        // last - first can be the largest u64, so compare before adding one.
        if (range->last - range->first >= body.size() - data_at)
            return base::Error("Multipart part shorter than its Content-Range");
        const std::size_t length = static_cast<std::size_t>(range->last - range->first) + 1;
        parts.push_back(ByteRangeView{range->first, body_bytes.subspan(data_at, length)});
        pos = data_at + length;
    }
    if (parts.empty()) return base::Error("No valid parts found in multipart response");
    return parts;
}

base::Result<void> copy_block_range(int source_fd, int destination_fd, std::uint64_t src_offset,
                                    std::uint64_t dst_offset, std::uint64_t length) {
    if (!detail::seek_to(source_fd, src_offset))
        return base::Error("Seek failed in source: " + base::errno_text(errno));
    if (!detail::seek_to(destination_fd, dst_offset))
        return base::Error("Seek failed in dest: " + base::errno_text(errno));
    std::vector<std::uint8_t> buf(kCopyBuffer);
    std::uint64_t remaining = length;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyBuffer));
        ssize_t n = ::read(source_fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error("Read failed: " + base::errno_text(errno));
        }
        if (n == 0) return {};
        if (!detail::write_all(destination_fd, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))))
            return base::Error("Write failed: " + base::errno_text(errno));
        remaining -= static_cast<std::uint64_t>(n);
    }
    return {};
}

base::Result<void> reconstruct_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    const BlockPlan& plan, std::span<const ByteRangePart> parts,
                                    std::optional<std::string_view> expected_md5) {
    std::vector<ByteRangeView> views;
    views.reserve(parts.size());
    for (const auto& p : parts) views.push_back(ByteRangeView{p.start, p.data});
    return reconstruct_file_from_views(source, destination, plan, views, expected_md5);
}

base::Result<void> reconstruct_file_from_views(const std::filesystem::path& source,
                                               const std::filesystem::path& destination, const BlockPlan& plan,
                                               std::span<const ByteRangeView> parts,
                                               std::optional<std::string_view> expected_md5, const WrittenBytes& show) {
    detail::Fd src = detail::open_read(source);
    if (!src) return base::Error("Cannot open source file: " + base::errno_text(errno));

    // A server that places bytes far past the file would otherwise make the
    // rebuild write (and hash) a huge sparse file before the MD5 refuses it.
    const std::uint64_t extent = planned_extent(plan);
    for (const auto& part : parts)
        if (part.start > extent || part.data.size() > extent - part.start)
            return base::Error(fmt::format("Fetched part at offset {} ({} bytes) reaches past the {} bytes of the file",
                                           part.start, part.data.size(), extent));

    auto work = create_work_file(destination);
    if (!work) return work.error();
    auto built = build_into(src.get(), work->fd.get(), plan, parts, expected_md5, show);
    int close_error = work->fd.close();
    if (built && close_error != 0) built = base::Error("Write failed in dest: " + base::errno_text(close_error));
    if (built && ::rename(work->path.c_str(), destination.c_str()) != 0)
        built = base::Error("Cannot move the rebuilt file into place: " + base::errno_text(errno));
    if (!built) ::unlink(work->path.c_str());
    return built;
}

}  // namespace kestro_vadu::blockmode

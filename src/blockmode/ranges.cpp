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

base::Result<std::vector<ByteRangeView>> multipart_byterange_views(std::span<const std::uint8_t> body,
                                                                   std::string_view boundary) {
    std::vector<ByteRangeView> parts;
    // Read in one piece, each part's bytes come as one view into the body.
    MultipartReader reader(
        boundary,
        [&parts](const ByteRange& r) {
            parts.push_back(ByteRangeView{r.first, {}});
        },
        [&parts](std::span<const std::uint8_t> bytes) {
            auto& data = parts.back().data;
            data = data.empty() ? bytes : std::span<const std::uint8_t>(data.data(), data.size() + bytes.size());
        });
    if (auto fed = reader.feed(body); !fed) return std::move(fed).error();
    if (auto end = reader.finish(); !end) return std::move(end).error();
    return parts;
}

MultipartReader::MultipartReader(std::string_view boundary, PartBegins begins, PartBytes bytes)
    : marker_("--" + std::string(boundary)), begins_(std::move(begins)), bytes_(std::move(bytes)) {}

base::Result<void> MultipartReader::feed(std::span<const std::uint8_t> bytes) {
    std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    constexpr auto npos = std::string_view::npos;
    while (true) {
        switch (at_) {
            case At::Closed:
                return {};  // the epilogue
            case At::Failed:
                return *error_;
            case At::Marker: {
                if (in.empty()) return {};
                // The next marker may begin in the bytes held from the piece before.
                const std::size_t m = marker_.size();
                std::size_t end = npos;  // where the marker ends in `in`
                if (!held_.empty()) {
                    std::string edge = held_;
                    edge.append(in.substr(0, std::min(in.size(), m - 1)));
                    if (auto at = edge.find(marker_); at != npos) end = at + m - held_.size();
                }
                if (end == npos)
                    if (auto at = in.find(marker_); at != npos) end = at + m;
                if (end == npos) {
                    held_.append(in.substr(in.size() - std::min(in.size(), m - 1)));
                    if (held_.size() >= m) held_.erase(0, held_.size() - (m - 1));
                    return {};
                }
                in.remove_prefix(end);
                held_.clear();
                at_ = At::AfterMarker;
                break;
            }
            case At::AfterMarker: {
                // Two bytes tell the closing marker from a part's headers,
                // which begin with them.
                if (in.empty()) return {};
                const std::size_t take = std::min(in.size(), 2 - held_.size());
                held_.append(in.substr(0, take));
                in.remove_prefix(take);
                if (held_.size() < 2) return {};
                if (held_ == "--") {
                    at_ = At::Closed;
                    return {};
                }
                at_ = At::Headers;
                unsearched_ = true;
                break;
            }
            case At::Headers:
                if (in.empty() && !unsearched_) return {};
                if (!headers_end(in)) return {};
                break;
            case At::Data: {
                if (in.empty()) return {};
                const std::uint64_t room = last_ - got_;  // the part's bytes still to come, less one
                const std::size_t take = in.size() - 1 <= room ? in.size() : static_cast<std::size_t>(room + 1);
                bytes_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()), take));
                got_ += take;
                in.remove_prefix(take);
                if (take - 1 == room) at_ = At::Marker;
                break;
            }
        }
    }
}

namespace {
// The first blank line (CR LF CR LF or LF LF) of the text: where it begins
// and its length.
std::pair<std::size_t, std::size_t> first_blank_line(std::string_view text) {
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
        if (i + 1 < text.size() && text[i + 1] == '\n') return {i, 2};
        if (i >= 1 && text[i - 1] == '\r' && i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n')
            return {i - 1, 4};
    }
    return {std::string_view::npos, 0};
}
}  // namespace

bool MultipartReader::headers_end(std::string_view& in) {
    constexpr auto npos = std::string_view::npos;
    // The headers so far are held, and `in` follows them. A blank line that
    // begins in the held bytes ends at most three bytes into `in`; the held
    // bytes before that were searched with the pieces that brought them.
    const std::size_t h = held_.size();
    const std::size_t from = unsearched_ || h < 3 ? 0 : h - 3;
    std::string edge = held_.substr(from);
    edge.append(in.substr(0, std::min<std::size_t>(in.size(), 3)));
    std::size_t sep = npos, length = 0;  // in the held bytes followed by `in`
    if (auto [at, n] = first_blank_line(edge); at != npos) {
        sep = from + at;
        length = n;
    }
    if (auto [at, n] = first_blank_line(in); at != npos && h + at < sep) {
        sep = h + at;
        length = n;
    }
    unsearched_ = false;
    if (sep == npos) {
        held_.append(in);
        in = {};
        return false;
    }
    std::string headers = held_.substr(0, std::min(sep, h));
    if (sep > h) headers.append(in.substr(0, sep - h));
    in.remove_prefix(std::max(sep + length, h) - h);
    held_.clear();

    auto range = content_range_of(headers);
    if (!range) {
        error_ = base::Error(std::string(kNoContentRange));
        at_ = At::Failed;
        return true;
    }
    last_ = range->last - range->first;
    got_ = 0;
    ++parts_;
    at_ = At::Data;
    begins_(*range);
    return true;
}

base::Result<void> MultipartReader::finish() {
    switch (at_) {
        case At::Failed:
            break;
        case At::AfterMarker:
        case At::Headers:
            error_ = base::Error(std::string(kNoEndOfHeaders));
            break;
        case At::Data:
            error_ = base::Error("Multipart part shorter than its Content-Range");
            break;
        case At::Marker:
        case At::Closed:
            if (parts_ > 0) return {};
            error_ = base::Error("No valid parts found in multipart response");
            break;
    }
    at_ = At::Failed;
    return *error_;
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
    StreamedRebuild rebuild(source, destination, plan, expected_md5);
    for (const auto& p : parts) {
        rebuild.begin_part(p.start, p.data.size());
        rebuild.part_bytes(p.data);
    }
    auto done = rebuild.finish();
    if (!done) return std::move(done).error();
    return {};
}

struct StreamedRebuild::State {
    std::filesystem::path destination;
    std::optional<std::string> expected_md5;
    std::uint64_t extent = 0;
    detail::Fd source;
    std::optional<WorkFile> work;
    std::optional<detail::OrderedWriter> writer;
    // The failure to report, and how early a rebuild from parts held whole
    // finds it: the order of its checks, whatever order the parts come in.
    std::optional<base::Error> error;
    int rank = 0;
    void fail(int r, base::Error e) {
        if (error && rank <= r) return;
        error = std::move(e);
        rank = r;
    }
};

namespace {
enum Rank { kSource = 1, kPartPlace, kWorkFile, kWriting, kChecking };
}  // namespace

StreamedRebuild::StreamedRebuild(const std::filesystem::path& source, const std::filesystem::path& destination,
                                 const BlockPlan& plan, std::optional<std::string_view> expected_md5,
                                 WrittenBytes written)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.destination = destination;
    if (expected_md5) s.expected_md5 = std::string(*expected_md5);
    s.source = detail::open_read(source);
    if (!s.source) {
        s.fail(kSource, base::Error("Cannot open source file: " + base::errno_text(errno)));
        return;
    }
    // A server that places bytes far past the file would otherwise make the
    // rebuild write (and hash) a huge sparse file before the MD5 refuses it.
    s.extent = planned_extent(plan);
    auto work = create_work_file(destination);
    if (!work) {
        s.fail(kWorkFile, std::move(work).error());
        return;
    }
    s.work.emplace(std::move(*work));
    s.writer.emplace(s.source.get(), s.work->fd.get(), plan, expected_md5.has_value(), std::move(written));
}

StreamedRebuild::~StreamedRebuild() {
    if (state_->work) ::unlink(state_->work->path.c_str());
}

void StreamedRebuild::begin_part(std::uint64_t start, std::uint64_t length) {
    State& s = *state_;
    if (s.error && s.rank <= kPartPlace) return;
    if (start > s.extent || length > s.extent - start)
        return s.fail(kPartPlace, base::Error(fmt::format(
                                      "Fetched part at offset {} ({} bytes) reaches past the {} bytes of the file",
                                      start, length, s.extent)));
    if (s.error) return;
    if (auto begun = s.writer->begin_part(start); !begun) s.fail(kWriting, std::move(begun).error());
}

void StreamedRebuild::part_bytes(std::span<const std::uint8_t> bytes) {
    State& s = *state_;
    if (s.error) return;
    if (auto wrote = s.writer->part_bytes(bytes); !wrote) s.fail(kWriting, std::move(wrote).error());
}

base::Result<bool> StreamedRebuild::finish() {
    State& s = *state_;
    if (s.error) return *s.error;
    auto checked = [&]() -> base::Result<bool> {
        auto done = s.writer->finish();
        if (!done) return std::move(done).error();
        if (s.expected_md5) {
            const std::string& actual = *done->md5;
            if (base::ascii_lower(base::trim(*s.expected_md5)) != actual)
                return base::Error(
                    fmt::format("MD5 mismatch after reconstruction: expected={} actual={}", *s.expected_md5, actual));
        }
        // On disk before it replaces the working copy, so that a power loss
        // leaves the old version or the new one, never an empty file.
        if (::fsync(s.work->fd.get()) != 0) return base::Error("Write failed in dest: " + base::errno_text(errno));
        if (int e = s.work->fd.close(); e != 0) return base::Error("Write failed in dest: " + base::errno_text(e));
        if (::rename(s.work->path.c_str(), s.destination.c_str()) != 0)
            return base::Error("Cannot move the rebuilt file into place: " + base::errno_text(errno));
        s.work.reset();
        return done->shown;
    }();
    if (!checked) s.fail(kChecking, checked.error());
    return checked;
}

}  // namespace kestro_vadu::blockmode

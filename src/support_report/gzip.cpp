#include "support_report/gzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "platform/private_files.h"
#include "support_report/whole_file.h"

namespace kestro_vadu::support_report {
namespace fs = std::filesystem;

namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // deflate's largest window, gzip framing
constexpr int kMemLevel = 8;
constexpr int kUnknownOs = 255;

bool write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Runs deflate with `flush` until it has taken all input (Z_NO_FLUSH) or
// ended the stream (Z_FINISH), writing what it produces; errno tells a
// failed write.
base::Result<void> pump(z_stream& z, int fd, int flush) {
    std::array<unsigned char, 1 << 16> out{};
    while (true) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) return base::Error("deflate stream error");
        const std::size_t produced = out.size() - z.avail_out;
        if (produced > 0 && !write_all(fd, out.data(), produced)) return base::Error(base::errno_text(errno));
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
    }
}

}  // namespace

base::Result<void> gzip_file(const fs::path& source, const fs::path& target) {
    auto data = read_whole_file(source);
    if (!data) return base::Error(fmt::format("Cannot read {}: {}", source.string(), data.error().text));

    // Replacing rather than truncating: whatever sits at the name (an old
    // partial copy, or a link planted in a shared folder) is unlinked, and
    // the new file is made exclusively.
    (void)::unlink(target.c_str());
    const int fd = platform::create_private_file(target);
    if (fd < 0) return base::Error(fmt::format("Cannot create {}: {}", target.string(), base::errno_text(errno)));

    z_stream z{};
    if (deflateInit2(&z, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        ::close(fd);
        return base::Error("Compression write failed: cannot start the encoder");
    }
    gz_header header{};
    header.time = 0;
    header.os = kUnknownOs;
    deflateSetHeader(&z, &header);

    base::Result<void> written;
    const auto* next = reinterpret_cast<const unsigned char*>(data->data());
    std::size_t left = data->size();
    do {
        // zlib counts input in 32-bit units; feed a large source in slices.
        const std::size_t slice = std::min<std::size_t>(left, UINT_MAX);
        z.next_in = const_cast<unsigned char*>(next);
        z.avail_in = static_cast<uInt>(slice);
        written = pump(z, fd, Z_NO_FLUSH);
        next += slice;
        left -= slice;
    } while (written && left > 0);
    if (!written) {
        deflateEnd(&z);
        ::close(fd);
        return base::Error("Compression write failed: " + written.error().text);
    }
    auto finished = pump(z, fd, Z_FINISH);
    deflateEnd(&z);
    if (::close(fd) != 0 && finished) finished = base::Error(base::errno_text(errno));
    if (!finished) return base::Error("Compression finish failed: " + finished.error().text);
    return {};
}

}  // namespace kestro_vadu::support_report

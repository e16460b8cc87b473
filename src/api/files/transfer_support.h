#pragma once
// Pieces shared by the file transfers of the server API: cut log texts, the
// cache-busting timestamp, exactly sized upload streams and error values that
// carry their HTTP status.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/http.h"
#include "base/clock.h"
#include "base/md5.h"
#include "base/result.h"

namespace kestro_vadu::api::files {

inline constexpr std::string_view kFilesLogTarget = "kestro_vadu_lib::api::files";
inline constexpr std::string_view kClientLogTarget = "kestro_vadu_lib::api::client";

// At most max bytes of text, cut back to the start of a UTF-8 character when
// byte max falls inside one.
std::string_view cut_utf8_bytes(std::string_view text, std::size_t max);

// Milliseconds since the Unix epoch; 0 for a clock before the epoch.
std::uint64_t unix_millis(const base::Clock& clock);

// An error of an answer with that status. Temporary statuses (5xx, 408, 429)
// are marked retryable.
base::Error status_error(std::string text, int status);

// Whether an answer's status means "do not send this again": 4xx except 408
// and 429.
bool is_permanent_status(int status);

// A file opened for reading, closed when the last handle goes.
class ReadFile {
public:
    static base::Result<std::shared_ptr<ReadFile>> open(const std::filesystem::path& path);
    ~ReadFile();
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    int fd() const { return fd_; }
    // The length of the open file; errno text on failure.
    base::Result<std::uint64_t> size() const;

private:
    explicit ReadFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// A request body of exactly `size` bytes read from the open file in 64 KiB
// pieces. A file that ends sooner, or still has bytes once `size` were sent
// (the editor saved again meanwhile), aborts the request with an error
// instead of sending a body that disagrees with its Content-Length.
ChunkSource exact_file_stream(std::shared_ptr<ReadFile> file, std::uint64_t size,
                              std::optional<ProgressReporter> progress);

// `head`, then the pieces of `inner`, then `tail`.
ChunkSource framed_stream(std::string head, ChunkSource inner, std::string tail);

// The text of the file-changed abort, so callers can recognise it.
inline constexpr std::string_view kChangedWhileSending = "the local file changed while it was being sent";

// The lower-case hexadecimal MD5 of the whole file, with the texts of
// `md5_file_hex` on failure. Reading runs on a thread of its own, in large
// pieces, so that only the hashing itself is left on the caller's time. A
// stop request ends it early with an error.
base::Result<std::string> md5_file_hex_overlapped(const std::filesystem::path& path, std::stop_token stop = {});
// The same for a file already open for reading, from its current position;
// the descriptor stays open.
base::Result<std::string> md5_fd_hex_overlapped(int fd, std::stop_token stop = {});

// One read of a file from its current position, in pieces of `kReadPiece`
// bytes (the last one shorter), feeding its MD5 stream (when wanted) and the
// observer (when given) on threads of their own: the lower-case hexadecimal
// MD5, or empty when not wanted. A stop request ends it early with an error.
inline constexpr std::size_t kReadPiece = 1'048'576;
using PieceObserver = std::function<void(std::span<const std::uint8_t> piece)>;
// Where the MD5 stream of a pass may go on from an earlier pass over the
// same bytes instead of from the first byte: MD5 is a stream, so its state
// after the first pieces that hold what they held then is what it was then.
struct Md5Resume {
    // Asked on the MD5 stream's thread once the observer has seen piece i
    // (counting from 0), and only while every piece before it was found as
    // it was: the stream's state after piece i at the earlier pass, when
    // piece i still holds those bytes; none when it does not.
    std::function<std::shared_ptr<const base::Md5>(std::size_t piece)> unchanged_through;
    // Filled by the pass: the stream's state after each of its pieces but an
    // empty last one (those of the earlier pass for the pieces it took).
    std::vector<std::shared_ptr<const base::Md5>> after;
    // Filled by the pass: how many first pieces it took from the earlier one.
    std::size_t pieces_taken = 0;
};
// With `resume` (which needs the MD5 stream and an observer), the stream
// takes the first pieces the earlier pass vouches for and hashes from the
// first piece it does not.
base::Result<std::string> read_pass(int fd, bool md5_wanted, const PieceObserver& observe = {},
                                    std::stop_token stop = {}, Md5Resume* resume = nullptr);

// The overall limit of an upload of `size` bytes on this client.
std::chrono::milliseconds upload_timeout(const ApiClient& api, std::uint64_t size);

}  // namespace kestro_vadu::api::files

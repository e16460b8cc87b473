#include "api/files/download.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "api/files/file_helpers.h"
#include "api/files/transfer_support.h"
#include "base/log.h"
#include "base/md5.h"

namespace kestro_vadu::api::files {
namespace {

constexpr int kAttempts = 3;

// Bytes handed to the disk ahead of the final flush, so that writing the
// file overlaps receiving it instead of following it.
constexpr std::uint64_t kWriteBackStep = 8 << 20;

// The MD5 of the temporary file, computed on a thread of its own while the
// body arrives: the thread reads back what has just been written (still in
// the page cache) in pieces small enough to stay in the processor's caches,
// so that checking a large download costs no second pass over the file after
// it and keeps no copy of the body in memory.
class FileDigest {
public:
    explicit FileDigest(int fd) : fd_(fd), thread_([this] { run(); }) {}
    // Stops without hashing the rest: the file is being given up.
    ~FileDigest() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lk(mu_);
            closed_ = abandoned_ = true;
        }
        more_.notify_one();
        thread_.join();
    }
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // `n` more bytes are in the file.
    void written(std::uint64_t n) {
        bool wake;
        {
            std::lock_guard lk(mu_);
            written_ += n;
            wake = waiting_;
        }
        if (wake) more_.notify_one();
    }
    // The hexadecimal MD5 of every byte announced, or the read error's text.
    base::Result<std::string> finish() {
        if (thread_.joinable()) {
            {
                std::lock_guard lk(mu_);
                closed_ = true;
            }
            more_.notify_one();
            thread_.join();
            if (!error_) hex_ = md5_.finish_hex();
        }
        if (error_) return base::Error(*error_);
        return hex_;
    }

private:
    static constexpr std::size_t kPiece = 256 * 1024;

    void run() {
        std::vector<char> buf(kPiece);
        std::uint64_t hashed = 0;
        while (true) {
            std::uint64_t ready;
            {
                std::unique_lock lk(mu_);
                waiting_ = true;
                more_.wait(lk, [&] { return closed_ || written_ > hashed; });
                waiting_ = false;
                ready = written_;
                if (ready == hashed || abandoned_) return;  // all of it hashed, or given up
            }
            while (hashed < ready && !abandoned_.load(std::memory_order_relaxed)) {
                auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, ready - hashed));
                ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(hashed));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    error_ = "Failed to read local file for hash: " + base::errno_text(n < 0 ? errno : EIO);
                    return;
                }
                md5_.update(buf.data(), static_cast<std::size_t>(n));
                hashed += static_cast<std::uint64_t>(n);
            }
        }
    }

    const int fd_;
    base::Md5 md5_;
    std::mutex mu_;
    std::condition_variable more_;
    std::uint64_t written_ = 0;
    bool waiting_ = false;
    bool closed_ = false;
    std::atomic<bool> abandoned_ = false;
    std::optional<std::string> error_;  // set by the thread before it ends
    std::string hex_;
    std::thread thread_;
};

// One attempt's stream into the temporary file.
struct Stream {
    const std::filesystem::path* target = nullptr;
    const std::filesystem::path* temp = nullptr;
    std::optional<std::uint64_t> expected_size;
    bool hash = false;  // an expected MD5 is to be checked
    const ProgressCallback* progress = nullptr;

    int status = 0;
    bool receiving = false;  // a 2xx answer whose body goes to the file
    int fd = -1;
    std::uint64_t content_length = 0;
    std::uint64_t written = 0;
    std::uint64_t handed_to_disk = 0;
    std::optional<std::uint64_t> last_percent;
    std::optional<std::string> failure;  // the attempt's own error, once set
    std::unique_ptr<FileDigest> digest;

    ~Stream() { close_file(); }
    void close_file() {
        digest.reset();  // its thread reads the file
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool accept(int s, const Headers& headers) {
        status = s;
        if (s < 200 || s > 299) return true;  // the body is dropped, see write
        std::error_code ec;
        // A bare file name lives in the current folder, which exists.
        if (!target->parent_path().empty()) std::filesystem::create_directories(target->parent_path(), ec);
        if (ec) {
            failure = "Failed to create directory: " + ec.message();
            return true;
        }
        content_length = 0;
        if (auto cl = find_header(headers, "Content-Length")) {
            try {
                content_length = std::stoull(*cl);
            } catch (...) {
                content_length = 0;
            }
        }
        written = 0;
        last_percent.reset();
        // A new file of our own: what a crash left under that name goes, and
        // a link planted there is never followed.
        ::unlink(temp->c_str());
        fd = ::open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);  // read back for the MD5
        if (fd < 0) {
            failure = "Failed to write file: " + base::errno_text(errno);
            return true;
        }
        receiving = true;
        handed_to_disk = 0;
        digest = hash ? std::make_unique<FileDigest>(fd) : nullptr;
        return true;
    }

    base::Result<void> write(std::string_view data) {
        if (failure) return base::Error(*failure);
        // An error answer's body is not read: stopping here closes the
        // connection instead of pulling a body nobody looks at.
        if (!receiving) return base::Error("error answer body not read");
        std::size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::write(fd, data.data() + off, data.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = "Failed to write file: " + base::errno_text(n < 0 ? errno : EIO);
                return base::Error(*failure);
            }
            off += static_cast<std::size_t>(n);
        }
        written += data.size();
        if (digest) digest->written(data.size());
        if (written - handed_to_disk >= kWriteBackStep) {
            // Starts the write-out without waiting for it; the flush at the
            // end then has little left to do.
            ::sync_file_range(fd, static_cast<off_t>(handed_to_disk), static_cast<off_t>(written - handed_to_disk),
                              SYNC_FILE_RANGE_WRITE);
            handed_to_disk = written;
        }
        // A server sending more than it announced would otherwise fill the
        // disk before the size check could refuse the file.
        if (expected_size && written > *expected_size) {
            failure = fmt::format("downloaded size mismatch (expected={} got={})", *expected_size, written);
            return base::Error(*failure);
        }
        std::uint64_t percent = content_length == 0 ? 0 : std::min(content_length, written) * 100 / content_length;
        if (*progress && (!last_percent || *last_percent != percent)) {
            last_percent = percent;
            (*progress)(written, content_length);
        }
        return {};
    }
};

struct Sent {
    std::optional<Response> response;  // an answer with a status
    std::optional<std::string> error;  // the attempt's error
};

// Sends the GET once and streams a 2xx body into the temporary file;
// `sent_token` is the access token the request carried.
Sent send_once(const ApiClient& api, const std::string& url, Stream& stream, bool after_refresh,
               std::optional<std::string>& sent_token) {
    auto headers = api.auth_headers();
    if (!headers) return Sent{std::nullopt, headers.error().text};
    sent_token = bearer_token_of(*headers);
    Request req;
    req.method = "GET";
    req.url = url;
    req.headers = std::move(*headers);
    req.sink = BodySink{[&stream](int s, const Headers& h) { return stream.accept(s, h); },
                        [&stream](std::string_view d) { return stream.write(d); }};
    auto answer = api.download_http().execute(std::move(req));
    if (auto* err = std::get_if<TransportError>(&answer)) {
        if (stream.failure) return Sent{std::nullopt, stream.failure};
        if (stream.status != 0 && !stream.receiving) {
            // We stopped reading an error answer's body: the status stands.
            Response r;
            r.status = stream.status;
            return Sent{std::move(r), std::nullopt};
        }
        if (stream.receiving) return Sent{std::nullopt, "Failed to read response body: " + error_chain_text(*err)};
        return Sent{std::nullopt,
                    (after_refresh ? "Download failed after refresh: " : "Download failed: ") + error_chain_text(*err)};
    }
    if (stream.failure) return Sent{std::nullopt, stream.failure};
    return Sent{std::get<Response>(std::move(answer)), std::nullopt};
}

base::Result<void> attempt_download(const ApiClient& api, std::string_view file_id, const std::filesystem::path& target,
                                    const std::filesystem::path& temp, std::optional<std::uint64_t> expected_size,
                                    std::optional<std::string_view> expected_md5, const ProgressCallback& progress,
                                    const base::Clock& clock) {
    std::string url = api.api_url(
        fmt::format("/file/{}/download?latest=true&lm_vadu_ts={}", encode_path_segment(file_id), unix_millis(clock)));
    const std::optional<std::string> md5 = expected_md5 ? normalize_md5(*expected_md5) : std::nullopt;
    Stream stream;
    stream.target = &target;
    stream.temp = &temp;
    stream.expected_size = expected_size;
    stream.hash = md5.has_value();
    stream.progress = &progress;

    auto remove_temp = [&] {
        stream.close_file();
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    };

    std::optional<std::string> token;
    Sent sent = send_once(api, url, stream, false, token);
    if (sent.response && sent.response->status == 401) {
        if (api.refresh_access_token(token)) {
            stream.status = 0;
            sent = send_once(api, url, stream, true, token);
        }
    }
    if (sent.error) {
        remove_temp();
        return base::Error(*sent.error, std::nullopt, true);
    }
    int status = sent.response->status;
    if (status < 200 || status > 299) {
        remove_temp();
        return status_error("Download failed with status: " + status_text(status), status);
    }
    if (!stream.receiving) {
        // A 2xx answer whose folder or file could not be made has its
        // failure set; this only covers a body that never started.
        remove_temp();
        return base::Error("Failed to write file: no body was received");
    }
    if (::fsync(stream.fd) != 0) {
        std::string text = "Failed to write file: " + base::errno_text(errno);
        remove_temp();
        return base::Error(text);
    }

    // Checked before it replaces the working copy: a file that fails the
    // check never takes the place of the user's copy. The size is the temporary
    // file's own; the MD5 is that of the bytes written into it.
    std::optional<std::string> mismatch;
    if (expected_size) {
        struct stat st {};
        if (::fstat(stream.fd, &st) != 0)
            mismatch = "Failed to read downloaded file metadata: " + base::errno_text(errno);
        else if (static_cast<std::uint64_t>(st.st_size) != *expected_size)
            mismatch = fmt::format("downloaded size mismatch (expected={} got={})", *expected_size, st.st_size);
    }
    if (!mismatch && stream.digest) {
        auto hashed = stream.digest->finish();
        if (!hashed)
            mismatch = hashed.error().text;
        else if (*hashed != *md5)
            mismatch = "downloaded hash mismatch";
    }
    if (mismatch) {
        remove_temp();
        return base::Error(*mismatch);
    }
    stream.close_file();
    auto moved = move_file_into_place(temp, target);
    remove_temp();
    if (!moved) return moved;
    return {};
}

}  // namespace

base::Result<void> download_whole_file(const ApiClient& api, std::string_view file_id,
                                       const std::filesystem::path& local_path,
                                       std::optional<std::uint64_t> expected_size,
                                       std::optional<std::string_view> expected_md5, const ProgressCallback& progress,
                                       const base::Clock& clock) {
    const std::uint64_t total = expected_size.value_or(0);
    if (progress) progress(0, total);
    const std::filesystem::path temp = download_temp_name(local_path);
    std::string last_error;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto done = attempt_download(api, file_id, local_path, temp, expected_size, expected_md5, progress, clock);
        if (done) {
            if (progress) progress(total, total);
            return {};
        }
        last_error = done.error().text;
        if (attempt < kAttempts) {
            auto pause = std::chrono::milliseconds(250 * attempt);
            base::log::warn(kFilesLogTarget,
                            "[API] Download verification failed for file {} (attempt {}/{}): {}. Retrying in {}ms",
                            file_id, attempt, kAttempts, last_error, pause.count());
            clock.sleep_for(pause);
        }
    }
    return base::Error(fmt::format("Download verification failed after {} attempts: {}", kAttempts, last_error),
                       std::nullopt, true);
}

}  // namespace kestro_vadu::api::files

#pragma once
// A platform server that really keeps files, for the transfer tests and the
// transfer benchmark: file and folder records, versions, the path look-up,
// whole and ranged downloads (single ranges and multipart/byteranges), whole
// uploads, the sync check, block hashes and sub-block signatures, the binary
// block upload (decoded and applied to its own copy, checked against the MD5
// the body announces), the multipart creation of a new file, and the OAuth
// token refresh. Bodies stream to and from disk, so a file of a few GiB costs
// no memory. It can misbehave on request.
//
// It is independent of the agent's code on purpose: the block body decoder,
// the signatures and the multipart writer here are its own, so a test that
// round-trips through it checks the agent against a second implementation.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace kestro_vadu::testing {

struct FileServerRequest {
    std::string method;
    std::string path;                                // raw, as sent (percent-encoding kept)
    std::string query;                               // raw, without "?"
    std::multimap<std::string, std::string> params;  // decoded query parameters
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;             // kept up to 1 MiB
    std::uint64_t body_size = 0;  // bytes received

    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    std::string param(const std::string& name) const;
};

// How a ranged download is answered.
enum class RangeMode {
    Honour,          // 206, one part or multipart/byteranges with CRLF
    LfOnly,          // multipart/byteranges with bare LF line breaks
    QuotedBoundary,  // boundary="..." in the Content-Type
    IgnoreRange,     // 200 with the whole file
    SingleAs200,     // a single range answered 200 with just its bytes
    DropLastPart,    // multipart without its last part
    WrongBytes,      // one byte of the first part flipped
    Truncate,        // the multipart body cut inside its last part
    NoBoundary,      // multipart/byteranges without a boundary parameter
    Reversed,        // multipart with its parts in reverse order
    Overlapping,     // multipart that sends the first 1000 bytes of its first part again, after the others
    PaddedParts,     // multipart with stray bytes after each part's data, before the next delimiter
    PastTheEnd,      // multipart whose last part is placed a TiB past the end of the file
    CutBody,         // the whole length announced, the connection closed inside the (last) part
};

// How a whole download is answered.
enum class DownloadMode {
    Honest,
    WrongBytes,  // one byte flipped
    ExtraBytes,  // 4 KiB of junk after the file
    NoLength,    // chunked, without Content-Length
};

// How a successful whole upload is answered.
enum class UploadAnswer {
    Honest,     // the stored file's record
    WrongSize,  // its size plus one
    WrongHash,  // a hash of other bytes
    NotJson,    // "OK"
    BlankId,    // its record with id " "
};

class FakeFileServer {
public:
    // The MD5 stream's state after one block of a stored version.
    struct Md5State;
    using Md5States = std::vector<std::shared_ptr<const Md5State>>;

    explicit FakeFileServer(std::string address = "127.0.0.1", std::filesystem::path storage = {});
    ~FakeFileServer();
    FakeFileServer(const FakeFileServer&) = delete;
    FakeFileServer& operator=(const FakeFileServer&) = delete;

    // "http://ADDRESS:PORT", the platform URL of the account.
    std::string base_url() const;
    int port() const { return port_; }
    void stop();

    // ---- accounts ------------------------------------------------------------
    std::string access_token() const;
    std::string refresh_token() const;
    // The current access token is refused from now on with 401; the token
    // endpoint hands out a new one for the refresh token.
    void expire_access_token();
    // The token endpoint answers 400 from now on.
    void refuse_refresh(bool refuse);
    // The token endpoint takes this authorization code (a pairing) for new
    // tokens: the refresh token issued before is refused from then on.
    void accept_authorization(std::string code);
    int refresh_count() const;

    // ---- files ---------------------------------------------------------------
    // Adds a file; the id is a fresh number unless one is given.
    std::string add_file(std::string name, std::string parent_id, std::string_view content, std::string id = {});
    // Adds a file whose content is a copy of a local file.
    std::string add_file_from(std::string name, std::string parent_id, const std::filesystem::path& source,
                              std::string id = {});
    void add_folder(std::string id, std::string name, std::string parent_id);
    // Someone else edits the file on the server.
    void set_content(const std::string& id, std::string_view content);
    // The same, as a new version that names its author in the version list.
    void modify_by_other_user(const std::string& id, std::string_view content, const std::string& user = "Bob");
    // The file gets a new id; every request for the old one answers 404.
    std::string move_file(const std::string& id);
    // The file and its content go; requests for it answer 404.
    void remove_file(const std::string& id);
    std::vector<std::string> file_ids() const;
    bool has_file(const std::string& id) const;
    std::string content(const std::string& id) const;
    std::filesystem::path content_path(const std::string& id) const;
    std::uint64_t size_of(const std::string& id) const;
    std::string md5_of(const std::string& id) const;
    std::string name_of(const std::string& id) const;
    std::string parent_of(const std::string& id) const;
    // The id of the file of that name in that folder, if any.
    std::optional<std::string> find(const std::string& parent_id, const std::string& name) const;
    // The names of the files in that folder, sorted.
    std::vector<std::string> names_in(const std::string& parent_id) const;
    int version_of(const std::string& id) const;
    // Replaces the answer of GET "/file/{id}/versions".
    void set_versions_answer(const std::string& id, std::string body);
    void set_lock(const std::string& id, nlohmann::json lock);
    // PUT "/api/lock/{id}" took the lock and no DELETE released it since.
    bool is_locked(const std::string& id) const;
    // The file's record announces another size or hash than its content has.
    void announce(const std::string& id, std::optional<std::uint64_t> size, std::optional<std::string> hash);

    // ---- misbehaviour ------------------------------------------------------
    // The next `times` requests whose method matches and whose raw path starts
    // with the prefix get this answer instead.
    void fail(std::string method, std::string path_prefix, int status, int times = 1,
              std::string body = R"({"error":"injected failure"})", std::string content_type = "application/json");
    // As fail(), once, running `then` just before that answer leaves: the
    // network going down right after the server answered, say.
    void fail_once_then(std::string method, std::string path_prefix, int status, std::function<void()> then);
    // The next request that matches is handled as usual (its body read and
    // applied) and runs `action` before its answer leaves.
    void before_answer(std::string method, std::string path_prefix, std::function<void()> action);
    // Drops the misbehaviour fail() and before_answer() still have to play.
    void clear_faults();
    void set_range_mode(RangeMode mode);
    void set_download_mode(DownloadMode mode);
    void set_upload_answer(UploadAnswer answer);
    // The next block upload keeps the first n bytes of its body under its
    // task and answers 500, as if the connection had dropped; the sync check
    // of that task then answers 206 with that length.
    void cut_next_block_upload_after(std::uint64_t n);
    // Whole uploads are stored without hashing them, and their record has no
    // hash until something asks for it; block uploads of existing files are
    // answered at once and applied (and checked) when the file is next read:
    // the benchmark then measures the transfer, not this server's hashing.
    // New files made by the multipart form are stored without hashing too.
    // Asking for the file's record applies and hashes it; a block upload
    // that could not be applied leaves a hash "not applied: {why}".
    void set_lazy_hashing(bool lazy);
    // Whole downloads, whole uploads and block-upload bodies move at most
    // this many bytes a second (0: as fast as they can), so that a test can
    // catch an agent in the middle of a transfer. A block-upload body cut
    // off by the client is kept under its task, as a resumable upload is.
    void set_transfer_rate(std::uint64_t bytes_per_second);
    // The sync check answers this much later, as a server hashing a large
    // file does.
    void set_sync_check_delay(std::chrono::milliseconds delay);
    std::uint64_t task_bytes(const std::string& task) const;
    // Bytes of block-upload bodies received so far, counted as they arrive:
    // a test can tell that a body is under way.
    std::uint64_t block_body_bytes() const { return block_body_bytes_; }
    // Bytes of every upload body received so far, whole or as blocks.
    std::uint64_t upload_body_bytes() const { return upload_body_bytes_; }
    // Blocks the MD5 checks of block uploads took from the stored version
    // they started from instead of hashing them.
    std::uint64_t md5_blocks_resumed() const { return md5_blocks_resumed_; }

    // ---- records -------------------------------------------------------------
    std::vector<FileServerRequest> requests() const;
    std::vector<FileServerRequest> requests_to(const std::string& method, const std::string& path) const;
    std::size_t count(const std::string& method, const std::string& path) const;
    // Requests whose raw path starts with the prefix.
    std::size_t count_prefix(const std::string& method, const std::string& path_prefix) const;
    void clear_requests();

private:
    struct File;
    struct Call;
    // A block-upload body kept to be applied later: its actions start at pos.
    struct PendingBody {
        std::string body;
        std::size_t pos = 0;
        std::uint64_t size = 0;
        std::string md5;
    };
    // New content rebuilt beside the store, or why it could not be.
    struct Rebuilt {
        std::filesystem::path path;
        std::string fault;
        std::string md5;  // of the rebuilt content, and of its blocks
        std::vector<std::string> blocks;
        std::uint64_t size = 0;
        Md5States states;
    };
    // What a block upload is applied to: the stored version's content and hashes.
    struct Base {
        std::filesystem::path path;
        std::uint64_t size = 0;
        std::vector<std::string> blocks;
        Md5States states;
    };
    struct Fault {
        std::string method, prefix, body, content_type;
        int status = 0;
        int times = 0;
        std::function<void()> then;  // status 0: no fault, `then` runs after the usual handling
    };

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
    void route(Call& call, httplib::Response& res, const httplib::Request& req, const httplib::ContentReader* reader);
    bool authorized(const Call& call) const;
    void record(Call& call);

    void token(Call& call, httplib::Response& res);
    void file_info(Call& call, httplib::Response& res, const std::string& id);
    void versions(Call& call, httplib::Response& res, const std::string& id);
    void lock(Call& call, httplib::Response& res, const std::string& id, bool take);
    void download(Call& call, httplib::Response& res, const std::string& id);
    void whole_upload(Call& call, httplib::Response& res, const httplib::ContentReader* reader, const std::string& id);
    void create_upload(Call& call, httplib::Response& res, const httplib::Request& req,
                       const httplib::ContentReader* reader);
    void folder_info(Call& call, httplib::Response& res, const std::string& id);
    void path_lookup(Call& call, httplib::Response& res);
    void sync_check(Call& call, httplib::Response& res);
    void master_hashes(Call& call, httplib::Response& res, const std::string& id);
    void sub_block_hashes(Call& call, httplib::Response& res, const std::string& id);
    void block_upload(Call& call, httplib::Response& res, const httplib::ContentReader* reader,
                      const std::string& task);

    std::shared_ptr<File> file_locked(const std::string& id) const;
    nlohmann::json record_json(const File& f) const;
    std::string store_new_content(const std::filesystem::path& temp);
    void replace_content(File& f, const std::filesystem::path& temp, bool hash = true);
    // The same with the content's hashes already known.
    void store_content(File& f, const std::filesystem::path& temp, std::string md5, std::vector<std::string> blocks,
                       Md5States states, std::uint64_t size, bool hashed);
    void ensure_hashed(File& f);
    // Applies the file's pending block upload, if any.
    void ensure_applied(File& f);
    Rebuilt rebuild(const std::string& body, std::size_t pos, const Base& old, std::uint64_t size,
                    const std::string& md5);
    std::filesystem::path temp_path();

    std::optional<TempDir> own_storage_;
    std::filesystem::path storage_;
    std::string address_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    // Replaced content goes after the answer, as a store frees space apart
    // from the requests that replaced it.
    std::mutex reap_mu_;
    std::condition_variable reap_cv_;
    std::vector<std::filesystem::path> to_remove_;
    bool reap_stop_ = false;
    std::thread reaper_;

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<File>> files_;
    std::map<std::string, std::pair<std::string, std::string>> folders_;  // id → (name, parent)
    std::map<std::string, std::string> tasks_;                            // task → body bytes received
    std::vector<Fault> faults_;
    std::vector<FileServerRequest> requests_;
    std::string token_ = "access-1";
    int token_serial_ = 1;
    bool refuse_refresh_ = false;
    std::string authorization_code_;
    std::string refresh_token_ = "refresh-1";
    int refreshes_ = 0;
    RangeMode range_mode_ = RangeMode::Honour;
    DownloadMode download_mode_ = DownloadMode::Honest;
    UploadAnswer upload_answer_ = UploadAnswer::Honest;
    std::optional<std::uint64_t> cut_block_upload_;
    bool lazy_hashing_ = false;
    std::atomic<std::uint64_t> transfer_rate_{0};
    std::atomic<std::uint64_t> block_body_bytes_{0};
    std::atomic<std::uint64_t> upload_body_bytes_{0};
    std::atomic<std::uint64_t> md5_blocks_resumed_{0};
    std::atomic<std::int64_t> sync_check_delay_ms_{0};
    std::uint64_t next_id_ = 1000;
    std::atomic<std::uint64_t> temp_serial_{0};
};

}  // namespace kestro_vadu::testing

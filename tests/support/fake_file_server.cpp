/*
 * Runs an HTTP server inside the test process that keeps files on disk and serves an API for
 * records, locks, downloads, whole uploads and uploads sent as block differences. A request enters
 * at handle(), which builds a Call, applies the first matching injected fault and passes the Call
 * to route(), whose handlers record it and answer. Shared state is read and written under mu_,
 * while hashing, copying and deleting are done outside it. A new version is written to a temporary
 * file and renamed to a path of its own, so a request that holds the old content open can finish.
 * With lazy hashing an upload may be stored unhashed or unapplied, and readers call
 * ensure_applied() and then ensure_hashed() to catch up.
 */
#include "support/fake_file_server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <strings.h>
#include <unistd.h>

#include "base/text.h"

namespace kestro_vadu::testing {
namespace {

// The unit of the block hashes, of copy action 1 in a block body and of the pieces read from disk.
// hash_file takes one piece for one block, so the piece size and the hash unit cannot be changed
// apart.
constexpr std::uint64_t kBlock = 1'048'576;
// The piece of a paced download.
constexpr std::uint64_t kPacedPiece = 4096;
// Sixteen of these make one kBlock. Copy action 2 numbers them from the start of the file and not
// within a block, so sub-block 17 starts at byte 1,114,112.
constexpr std::uint64_t kSubBlock = 65'536;
// How much of a body a request record keeps; body_size goes on counting past it. The JSON handlers
// parse this kept copy, so their requests have to fit in 1 MiB.
constexpr std::size_t kKeptBody = 1 << 20;
// The longest block body accepted, 300 MiB. block_upload holds the body in memory, and answers 413
// once a longer one has been read to its end.
constexpr std::uint64_t kMaxBlockBody = 300ull << 20;

// Holds a transfer back for the time n bytes take at the rate.
void pace(std::uint64_t bytes_per_second, std::uint64_t n) {
    // A rate of 0 means no pacing, and the return also keeps the division below from dividing by
    // zero.
    if (bytes_per_second == 0) return;
    // Multiplied before dividing, so that small pieces keep their microseconds: 4096 bytes at
    // 1,000,000 bytes per second wait 4096 µs, where dividing first would give 0.
    std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / bytes_per_second));
}

// Owns one OpenSSL digest context. The object can be used again after hex(), and a copy carries
// the running state along, which is how hash_file saves the state after each block and later goes
// on from it.
class Md5 {
public:
    Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    // A copy is the stream's state at that point, to go on from there.
    Md5(const Md5& o) : ctx_(EVP_MD_CTX_new()) { EVP_MD_CTX_copy_ex(ctx_, o.ctx_); }
    // The default assignment would copy the raw pointer, and both objects would then free the same
    // context.
    Md5& operator=(const Md5&) = delete;
    void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    // Gives the digest of what was fed since the last call and starts over. To keep a running
    // stream going, copy the object instead of calling this, because finishing ends the stream.
    std::string hex() {
        unsigned char out[16];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, out, &len);
        static constexpr char digits[] = "0123456789abcdef";
        std::string s;
        for (unsigned i = 0; i < len; ++i) {
            // High half first, so the byte 0xA7 becomes "a7". Block bodies carry the MD5 as raw
            // bytes, and block_upload turns them into the same lower-case form to compare the two
            // as text.
            s.push_back(digits[out[i] >> 4]);
            s.push_back(digits[out[i] & 15]);
        }
        // A finished context takes no more data until it is set up again; this makes the object
        // ready for the next stream.
        EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
        return s;
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

// What a stored version's hashing keeps beside its MD5 and the MD5 of each
// block: the MD5 stream's state after each block, from which the check of a
// later version that starts with the same blocks goes on.
struct FakeFileServer::Md5State {
    // Copies the stream, so that the caller can go on feeding its own without changing this saved
    // state.
    explicit Md5State(const Md5& at) : md5(at) {}
    Md5 md5;
};

namespace {

// The MD5 of one buffer in a single step, used for the sub-block signatures and for the
// deliberately wrong hash of an upload answer.
std::string md5_hex_of(const void* p, std::size_t n) {
    Md5 m;
    m.update(p, n);
    return m.hex();
}

// The whole-file MD5 and the 1 MiB block MD5s of bytes fed in order.
class ContentHasher {
public:
    void feed(const char* p, std::size_t n) {
        size_ += n;
        whole_.update(p, n);
        while (n > 0) {
            std::size_t room = static_cast<std::size_t>(kBlock - in_block_);
            std::size_t k = std::min(room, n);
            block_.update(p, k);
            in_block_ += k;
            p += k;
            n -= k;
            if (in_block_ == kBlock) {
                blocks_.push_back(block_.hex());
                in_block_ = 0;
            }
        }
    }
    void finish(std::string& md5, std::vector<std::string>& blocks, std::uint64_t& size) {
        if (in_block_ > 0) blocks_.push_back(block_.hex());
        md5 = whole_.hex();
        blocks = std::move(blocks_);
        size = size_;
    }

private:
    Md5 whole_, block_;
    std::uint64_t in_block_ = 0, size_ = 0;
    std::vector<std::string> blocks_;
};

// XORs the first 32 bytes as eight big-endian 32-bit words. The caller must have 32 bytes at p;
// sub_block_hashes reports 0 for a shorter piece instead of calling this. A change after byte 32
// does not show here, only in the MD5 sent beside it.
std::uint32_t weak_sig(const unsigned char* p) {
    std::uint32_t x = 0;
    for (int w = 0; w < 8; ++w)
        x ^= (std::uint32_t{p[4 * w]} << 24) | (std::uint32_t{p[4 * w + 1]} << 16) |
             (std::uint32_t{p[4 * w + 2]} << 8) | std::uint32_t{p[4 * w + 3]};
    return x;
}

// Turns each valid %XX into its byte and leaves anything else as it stands, so "%41" becomes "A"
// while "%4" and "%zz" come out unchanged. A plus sign becomes a space only when the caller asks
// for it, and split_path does not.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Both digits must lie inside the string: with "%41" the index is 0 and 0 + 2 < 3 holds,
        // while "%4" fails the test and its percent sign is kept.
        if (c == '%' && i + 2 < s.size()) {
            int hi = base::hex_digit_value(s[i + 1]), lo = base::hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

// Goes on after a short write and repeats one that a signal interrupted. A result of 0 counts as
// failure, since the loop could otherwise turn for ever without progress.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Splits first and decodes each piece afterwards, so an escaped slash stays inside its segment:
// "/api/file/a%2Fb" gives "api", "file" and "a/b". Empty pieces are dropped, so doubled or
// trailing slashes make no difference to the routes.
std::vector<std::string> split_path(std::string_view raw) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= raw.size()) {
        std::size_t next = raw.find('/', pos);
        if (next == std::string_view::npos) next = raw.size();
        if (next > pos) out.push_back(percent_decode(raw.substr(pos, next - pos), false));
        pos = next + 1;
    }
    return out;
}

// False for an empty string, so a passed value has at least one digit and std::stoull will find a
// number. It sets no limit on the length; record_json and block_upload add their own of at most 14
// digits, which fit in 64 bits.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns nothing, so a handler can write "return error_reply(...)" and leave in one statement.
// The text goes through the JSON library, which escapes it.
void error_reply(httplib::Response& res, int status, std::string_view text) {
    res.status = status;
    res.set_content(nlohmann::json{{"error", std::string(text)}}.dump(), "application/json");
}

void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Closes the descriptor at the end of its scope. A failed open is held as -1 and not closed, so
// whoever opens has to look at fd. Copying is off because two owners would close the same number;
// download shares one through a shared_ptr instead.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads exactly n bytes at off or reports failure, and reaching the end of the file early counts
// as failure. The descriptor's own position is neither used nor moved, so the order in which
// ranges are read does not matter.
bool pread_all(int fd, char* p, std::size_t n, std::uint64_t off) {
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return true;
}

// The writing counterpart of pread_all. Taking the offset as an argument lets rebuild write
// overlapping actions in the body's order, wherever in the file they fall.
bool pwrite_all(int fd, const char* p, std::size_t n, std::uint64_t off) {
    while (n > 0) {
        ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return true;
}

// Reads a little-endian number of up to 8 bytes, so the bytes 34 12 give 0x1234. The cast to
// unsigned char keeps a byte of 0x80 or more from spreading its sign over the higher bits. Nothing
// is checked here: callers first make sure with need() that the bytes are there.
std::uint64_t get_le(const std::string& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
    return v;
}

// Both ends are included, so the length is last - first + 1 and an empty range cannot be
// expressed.
struct ParsedRange {
    std::uint64_t first = 0, last = 0;
};

// "bytes=a-b,c-d,e-" against a file of `size` bytes; none when unusable.
std::optional<std::vector<ParsedRange>> parse_range_header(std::string_view v, std::uint64_t size) {
    // One unusable item refuses the whole header, which download answers with 416. For 1000 bytes,
    // "bytes=0-99,900-" gives 0 to 99 and 900 to 999, "bytes=0-5000" is cut to 0 to 999, and
    // "bytes=1000-" is refused.
    if (v.substr(0, 6) != "bytes=") return std::nullopt;
    v.remove_prefix(6);
    std::vector<ParsedRange> out;
    while (!v.empty()) {
        std::size_t comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        // A comma at the very end leaves nothing to read and is accepted, while an empty item
        // between two commas has no dash and refuses the header.
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        std::string a(item.substr(0, dash)), b(item.substr(dash + 1));
        // The suffix form "-500" has no first number and so counts as unusable here.
        if (!is_digits(a)) return std::nullopt;
        ParsedRange r;
        r.first = std::stoull(a);
        // An open end means the last byte of the file. The largest 64-bit value marks an end that
        // is not a number, and the next line refuses it.
        r.last = b.empty() ? size - 1 : (is_digits(b) ? std::stoull(b) : ~0ull);
        if (r.last == ~0ull && !b.empty()) return std::nullopt;
        if (r.last >= size) r.last = size - 1;
        // For an empty file size - 1 wraps to the largest value and the clamp above leaves it
        // there; comparing first with size is what refuses the range then.
        if (r.first > r.last || r.first >= size) return std::nullopt;
        out.push_back(r);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

// ---- records -------------------------------------------------------------------

std::string FileServerRequest::header(std::string_view name) const {
    // Names are compared without regard to case and the first match wins. A missing header and an
    // empty one both come back as an empty string; has_header tells them apart.
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return v;
    return {};
}

bool FileServerRequest::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.c_str(), name.data(), name.size()) == 0) return true;
    return false;
}

std::string FileServerRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// One stored file. It is handed out as a shared_ptr, so a request that has found it can finish
// after remove_file or move_file has taken its id off the map. Its fields are changed under mu_
// once the file is listed.
struct FakeFileServer::File {
    std::string id, name, parent_id;
    // Each stored version gets a new path, so comparing paths tells whether the content was
    // replaced while work went on outside mu_.
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::string md5;
    std::vector<std::string> blocks;
    // One state for each full block. A short last block has an entry in blocks but none here: 2.5
    // MiB give three block hashes and two states.
    Md5States states;
    // False while md5, blocks and states do not belong to the present content. ensure_hashed
    // computes them then, and until that is done record_json gives a null hash unless another
    // value takes its place.
    bool hashed = true;
    int version = 1;
    // Null means unlocked. Any other value counts as a lock, and lock() compares it with the
    // agent's own to tell whose it is.
    nlohmann::json lock = nullptr;
    // When set, versions() sends this text as it is in place of the history, so it need not be
    // valid JSON.
    std::optional<std::string> versions_answer;
    // What records claim in place of the real size and hash. Downloads and comparisons keep using
    // the real ones.
    std::optional<std::uint64_t> announced_size;
    std::optional<std::string> announced_hash;
    std::vector<nlohmann::json> history;
    // A block upload not applied yet (lazy hashing only).
    std::optional<PendingBody> pending;
    // Why the last deferred block upload could not be applied.
    std::optional<std::string> broken;
    // The sub-block signatures of blocks already asked for, by block.
    std::map<std::uint64_t, nlohmann::json> sub_block_lists;
};

// A request on its way through the handlers. record() copies rec into the list that tests read, so
// body and part details must be filled in before that call.
struct FakeFileServer::Call {
    FileServerRequest rec;
    std::vector<std::string> segments;  // decoded path segments
};

// ---- set-up ----------------------------------------------------------------------

FakeFileServer::FakeFileServer(std::string address, std::filesystem::path storage)
    : address_(std::move(address)), server_(std::make_unique<httplib::Server>()) {
    // Without a storage path the server makes a directory of its own and holds it in own_storage_
    // as long as the server lives.
    if (storage.empty()) {
        own_storage_.emplace();
        storage_ = own_storage_->path();
    } else {
        storage_ = std::move(storage);
        std::filesystem::create_directories(storage_);
    }
    // The library has read the body by the time this handler runs, and the null reader tells
    // handle() to take it from req.body.
    auto plain = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res, nullptr); };
    auto streamed = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
        handle(req, res, &r);
    };
    // The patterns match every path, because route() decides by the raw path and answers 404
    // itself.
    server_->Get(".*", plain);
    server_->Delete(".*", plain);
    server_->Post(".*", plain);
    server_->Put(".*", plain);
    server_->Options(".*", plain);
    // Bodies of API calls stream through the handlers instead of being read
    // into memory first.
    server_->Post("/api/.*", streamed);
    server_->Put("/api/.*", streamed);
    // The library's own limit on a body, 2^40 bytes. The much smaller limit on block bodies is
    // kept by block_upload.
    server_->set_payload_max_length(std::size_t(1) << 40);
    // Head and body go out in separate writes; without this each answer
    // waits for the client's delayed acknowledgement (about 40 ms), as no
    // server tuned for its clients makes them wait.
    server_->set_tcp_nodelay(true);
    server_->set_read_timeout(60, 0);
    server_->set_keep_alive_timeout(1);
    server_->set_write_timeout(60, 0);

    // Binding here, before the listening thread starts, settles the port, so base_url() is right
    // as soon as the constructor returns.
    port_ = server_->bind_to_any_port(address_);
    // Thrown before either thread exists. A constructor that throws runs no destructor of its
    // class, and destroying a joinable std::thread member would end the program.
    if (port_ <= 0) throw std::runtime_error("fake file server cannot bind " + address_);
    // Deletes replaced contents on a thread of its own, so that an upload's answer does not wait
    // for the removal of a large file. The mutex is released while files are removed, and
    // store_content can queue more meanwhile.
    reaper_ = std::thread([this] {
        std::unique_lock lk(reap_mu_);
        for (;;) {
            reap_cv_.wait(lk, [&] { return reap_stop_ || !to_remove_.empty(); });
            if (to_remove_.empty()) return;  // stopping, and nothing left
            auto batch = std::move(to_remove_);
            // A moved-from vector is not promised to be empty; without this the loop could see old
            // entries again and never come to wait.
            to_remove_.clear();
            lk.unlock();
            for (const auto& p : batch) {
                std::error_code ec;
                // The error is dropped on purpose: an exception leaving this thread would end the
                // program, and a file already gone needs no work.
                std::filesystem::remove(p, ec);
            }
            lk.lock();
        }
    });
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits up to about one second (500 times 2 ms) for the listener, so that a test can send its
    // first request right after construction.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeFileServer::~FakeFileServer() {
    stop();
}

// The order matters: the listener is stopped and joined first, so that no handler queues another
// file, and the reaper is told to end after that. It empties its list before it returns. A second
// call, such as the destructor's after an explicit stop, finds nothing left to join.
void FakeFileServer::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lk(reap_mu_);
        // Set under the mutex the reaper waits with. Otherwise the flag could change between its
        // test and its sleep, the notification would be lost and the join below would hang.
        reap_stop_ = true;
    }
    reap_cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
}

std::string FakeFileServer::base_url() const {
    return "http://" + address_ + ":" + std::to_string(port_);
}

// ---- accounts ------------------------------------------------------------------------

std::string FakeFileServer::access_token() const {
    std::lock_guard lk(mu_);
    return token_;
}

// Replaces the accepted token by one that no client was given, so requests get 401 until the
// client refreshes; the refresh token stays valid. With the serial at 3 the token becomes
// "access-4-unissued", and the next one issued is "access-5".
void FakeFileServer::expire_access_token() {
    std::lock_guard lk(mu_);
    token_ = "access-" + std::to_string(++token_serial_) + "-unissued";
}

// While set, refresh requests are answered with invalid_grant. Redeeming an authorization code
// lifts it again in token().
void FakeFileServer::refuse_refresh(bool refuse) {
    std::lock_guard lk(mu_);
    refuse_refresh_ = refuse;
}

std::string FakeFileServer::refresh_token() const {
    std::lock_guard lk(mu_);
    return refresh_token_;
}

// Lets token() redeem this code once. An empty code allows nothing, since token() asks for a
// non-empty one.
void FakeFileServer::accept_authorization(std::string code) {
    std::lock_guard lk(mu_);
    authorization_code_ = std::move(code);
}

// Counts refreshes that succeeded. Refused ones and redeemed authorization codes are not in it.
int FakeFileServer::refresh_count() const {
    std::lock_guard lk(mu_);
    return refreshes_;
}

// ---- files -----------------------------------------------------------------------------

std::filesystem::path FakeFileServer::temp_path() {
    // Lies in the same directory as the stored contents, so that store_content can rename the file
    // into place instead of copying it. Both draw their numbers from one counter.
    return storage_ / ("incoming-" + std::to_string(++temp_serial_));
}

// Writes and hashes the content before the file enters the map, so a request cannot find it half
// made. An empty id draws the next number; an id already in use has its entry replaced by the new
// file.
std::string FakeFileServer::add_file(std::string name, std::string parent_id, std::string_view content,
                                     std::string id) {
    auto temp = temp_path();
    {
        std::ofstream out(temp, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    auto f = std::make_shared<File>();
    f->name = std::move(name);
    f->parent_id = std::move(parent_id);
    replace_content(*f, temp);
    // Taken only now because replace_content ends in store_content, which takes mu_ itself.
    std::lock_guard lk(mu_);
    f->id = id.empty() ? std::to_string(next_id_++) : std::move(id);
    files_[f->id] = f;
    return f->id;
}

// Works on a copy, because replace_content renames the file it is given and the caller's source
// has to stay where it is. Unlike add_file it does not need the content in memory.
std::string FakeFileServer::add_file_from(std::string name, std::string parent_id, const std::filesystem::path& source,
                                          std::string id) {
    auto temp = temp_path();
    std::filesystem::copy_file(source, temp, std::filesystem::copy_options::overwrite_existing);
    auto f = std::make_shared<File>();
    f->name = std::move(name);
    f->parent_id = std::move(parent_id);
    replace_content(*f, temp);
    std::lock_guard lk(mu_);
    f->id = id.empty() ? std::to_string(next_id_++) : std::move(id);
    files_[f->id] = f;
    return f->id;
}

namespace {
// How far a file being written is complete: its bytes below `ready` stand.
// Readers that follow the writer wait for it here.
class Written {
public:
    // The size is fixed from the start and is where a following reader ends; ready_ starts at 0
    // and grows towards it.
    explicit Written(std::uint64_t size) : size_(size) {}
    std::uint64_t size() const { return size_; }
    void advance(std::uint64_t to) {
        {
            std::lock_guard lk(mu_);
            // The mark does not go back. A report below the present one, such as for an action of
            // length 0, changes nothing.
            ready_ = std::max(ready_, to);
        }
        cv_.notify_all();
    }
    // Everything stands, or the writer gave up (a reader then stops).
    void finish(bool whole) {
        {
            std::lock_guard lk(mu_);
            if (whole) ready_ = size_;
            ended_ = true;
        }
        cv_.notify_all();
    }
    // Waits until the bytes below `want` stand; how far they do (less only
    // when the writer gave up).
    std::uint64_t wait_for(std::uint64_t want) {
        std::unique_lock lk(mu_);
        // Waiting on ended_ as well is what frees a reader whose bytes will not come. With 2 MiB
        // wanted and the writer gone after 1.5 MiB, the result is 1.5 MiB, and the caller sees
        // that it is less than it asked for.
        cv_.wait(lk, [&] { return ready_ >= want || ended_; });
        return std::min(ready_, want);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t size_ = 0;
    std::uint64_t ready_ = 0;
    bool ended_ = false;
};

// Reads the file in 1 MiB pieces from `at` to its end, or, following a
// writer, up to the size it is being written to as its bytes come to stand.
template <class F>
void read_pieces(const std::filesystem::path& p, Written* following, std::uint64_t at, F&& piece) {
    // Each piece is filled to 1 MiB before it is passed on, and only the last may be shorter.
    // hash_file depends on that, as long as it starts at a block boundary. If the file cannot be
    // opened, no piece is passed on at all.
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buf(kBlock);
    while (fd.fd >= 0) {
        std::size_t want = buf.size();
        if (following) {
            const std::uint64_t end = std::min(following->size(), at + kBlock);
            // The first test is the normal end. The second stops when the writer gave up, and the
            // incomplete piece is then not passed on.
            if (at >= end || following->wait_for(end) < end) break;
            want = static_cast<std::size_t>(end - at);
        }
        std::size_t got = 0;
        ssize_t n = 0;
        // A single pread may return less than asked for, so this repeats until the piece is full
        // or the file ends.
        while (got < want && (n = ::pread(fd.fd, buf.data() + got, want - got, static_cast<off_t>(at + got))) > 0)
            got += static_cast<std::size_t>(n);
        if (got == 0) break;
        piece(buf.data(), got);
        at += got;
        // A short piece is the last one, and reading further would only meet the end of the file
        // again.
        if (got < want) break;
    }
}

using Md5States = FakeFileServer::Md5States;

// The whole-file MD5 and the block MD5s on two threads, each reading the
// file, as a server that keeps both would; with `following`, while the file
// is still being written, each a step behind its writer. The first
// `same_blocks` blocks are those of an earlier version whose hashes are
// `earlier_blocks` and `earlier_states`: both go on from there.
void hash_file(const std::filesystem::path& p, std::string& md5, std::vector<std::string>& blocks, std::uint64_t& size,
               Md5States& states, Written* following = nullptr, std::size_t same_blocks = 0,
               const std::vector<std::string>* earlier_blocks = nullptr, const Md5States* earlier_states = nullptr) {
    // With three blocks taken over from an earlier version, both readers start at byte 3,145,728,
    // and the hashes and states they add begin with the fourth block's.
    const std::uint64_t from = std::uint64_t{same_blocks} * kBlock;
    blocks.assign(earlier_blocks ? earlier_blocks->begin() : blocks.end(),
                  earlier_blocks ? earlier_blocks->begin() + static_cast<std::ptrdiff_t>(same_blocks) : blocks.end());
    states.assign(earlier_states ? earlier_states->begin() : states.end(),
                  earlier_states ? earlier_states->begin() + static_cast<std::ptrdiff_t>(same_blocks) : states.end());
    // This thread touches blocks alone, while the calling thread fills md5, size and states, so
    // the two need no lock between them.
    std::thread per_block([&] {
        read_pieces(p, following, from, [&](const char* d, std::size_t n) {
            Md5 m;
            m.update(d, n);
            blocks.push_back(m.hex());
        });
    });
    // Goes on from the state after the last block taken over, which is the last entry of states at
    // this point. It is copied because the saved state may be shared with the stored version and
    // must not move on.
    Md5 whole = same_blocks > 0 ? Md5(states.back()->md5) : Md5();
    // The skipped blocks count as well, so that size is that of the whole file and not of the part
    // read.
    size = from;
    read_pieces(p, following, from, [&](const char* d, std::size_t n) {
        whole.update(d, n);
        size += n;
        // Saved after full blocks only, since a later version can go on from nothing but a block
        // boundary.
        if (n == kBlock) states.push_back(std::make_shared<const FakeFileServer::Md5State>(whole));
    });
    md5 = whole.hex();
    // The thread writes through references into this call, and blocks is complete only once it has
    // ended, so the join has to come before the return.
    per_block.join();
}
}  // namespace

// Makes temp the file's content and takes the temporary file away by renaming it. With hash false
// just the size is read and the hashes stay empty until ensure_hashed. Call it without mu_:
// store_content takes it, and the hashing is better done outside it.
void FakeFileServer::replace_content(File& f, const std::filesystem::path& temp, bool hash) {
    std::string md5;
    std::vector<std::string> blocks;
    Md5States states;
    std::uint64_t size = 0;
    if (hash)
        hash_file(temp, md5, blocks, size, states);
    else
        size = std::filesystem::file_size(temp);
    store_content(f, temp, std::move(md5), std::move(blocks), std::move(states), size, hash);
}

// Every new content ends here, whether from a test, an upload or a rebuild. The caller must not
// hold mu_ and must pass hashes that belong to temp, or say that there are none.
void FakeFileServer::store_content(File& f, const std::filesystem::path& temp, std::string md5,
                                   std::vector<std::string> blocks, Md5States states, std::uint64_t size, bool hashed) {
    const bool hash = hashed;
    auto stored = storage_ / ("content-" + std::to_string(++temp_serial_));
    // Renamed before the file record points to it, so a request that reads the new path finds the
    // content there.
    std::filesystem::rename(temp, stored);
    std::filesystem::path old;
    {
        std::lock_guard lk(mu_);
        old = f.path;
        f.path = stored;
        f.size = size;
        f.md5 = md5;
        f.blocks = std::move(blocks);
        f.states = std::move(states);
        f.hashed = hash;
        // A block upload still pending, the fault of an earlier one and the signature lists all
        // refer to the former content. The lists are keyed by block number alone, so they would
        // give wrong signatures if they stayed.
        f.pending.reset();
        f.broken.reset();
        f.sub_block_lists.clear();
        // The first content leaves the version at 1, and each replacement adds one.
        if (!old.empty()) ++f.version;
        // One history entry for each stored version. The day runs from 10 to 29 and so is a valid
        // date with two digits: version 1 gives 2024-05-11, version 20 gives 2024-05-10.
        f.history.push_back(nlohmann::json{{"modification", "2024-05-" + std::to_string(10 + f.version % 20)},
                                           {"owner", {{"name", "Version Author"}}}});
    }
    // Readers that still hold the old content open keep reading it.
    if (!old.empty()) {
        // Taken after mu_ has been released, so the two mutexes are not held together and cannot
        // block each other by their order.
        std::lock_guard lk(reap_mu_);
        to_remove_.push_back(std::move(old));
    }
    reap_cv_.notify_all();
}

// Call it after ensure_applied: while a block upload is pending, path still names the former
// content, and its hashes would be computed instead.
void FakeFileServer::ensure_hashed(File& f) {
    std::filesystem::path path;
    {
        std::lock_guard lk(mu_);
        if (f.hashed) return;
        path = f.path;
    }
    std::string md5;
    std::vector<std::string> blocks;
    Md5States states;
    std::uint64_t size = 0;
    // Done without mu_, so that other requests are served while a large file is read. Two requests
    // may hash the same file at once and then store the same result.
    hash_file(path, md5, blocks, size, states);
    std::lock_guard lk(mu_);
    if (f.path != path) return;  // replaced meanwhile; its own hashes stand
    f.md5 = md5;
    f.blocks = std::move(blocks);
    f.states = std::move(states);
    f.hashed = true;
}

// When on, uploads are stored without hashing, and block uploads to an existing file are kept
// unapplied. The work is done when something first needs the content or the hash.
void FakeFileServer::set_lazy_hashing(bool lazy) {
    std::lock_guard lk(mu_);
    lazy_hashing_ = lazy;
}

// A rate of 0 lifts the limit. A transfer under way keeps the rate it read at its start.
void FakeFileServer::set_transfer_rate(std::uint64_t bytes_per_second) {
    transfer_rate_ = bytes_per_second;
}

void FakeFileServer::add_folder(std::string id, std::string name, std::string parent_id) {
    std::lock_guard lk(mu_);
    folders_[std::move(id)] = {std::move(name), std::move(parent_id)};
}

// Stores the content as a new version, so version and history move on, and a pending block upload
// is dropped with the content it was meant for. An unknown id throws.
void FakeFileServer::set_content(const std::string& id, std::string_view content) {
    auto f = file_locked(id);
    if (!f) throw std::runtime_error("no file " + id);
    auto temp = temp_path();
    {
        std::ofstream out(temp, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    replace_content(*f, temp);
}

void FakeFileServer::modify_by_other_user(const std::string& id, std::string_view content, const std::string& user) {
    set_content(id, content);
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    // set_content has just added an entry for the new version under the default author, and this
    // gives that newest entry the other user's name.
    f->history.back()["owner"] = {{"name", user}};
}

// Keeps the same File under a new number, so content, version, lock and history go along while the
// old id is answered with 404.
std::string FakeFileServer::move_file(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = files_.find(id);
    if (it == files_.end()) throw std::runtime_error("no file " + id);
    // Held here before the map entry goes, since erasing could otherwise free the File.
    auto f = it->second;
    files_.erase(it);
    f->id = std::to_string(next_id_++);
    files_[f->id] = f;
    return f->id;
}

// An unknown id is ignored. The content is deleted at once and not through the reaper.
void FakeFileServer::remove_file(const std::string& id) {
    std::filesystem::path content;
    {
        std::lock_guard lk(mu_);
        auto it = files_.find(id);
        if (it == files_.end()) return;
        content = it->second->path;
        files_.erase(it);
    }
    // Requests that still hold the content open keep reading it.
    std::error_code ignored;
    std::filesystem::remove(content, ignored);
}

std::vector<std::string> FakeFileServer::file_ids() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, _] : files_) ids.push_back(id);
    return ids;
}

// Takes mu_ itself and releases it before returning, in spite of the name: do not call it with mu_
// held, and take mu_ again to read fields of the result that can change. The shared_ptr keeps the
// File alive if it is removed meanwhile, and an unknown id gives null.
std::shared_ptr<FakeFileServer::File> FakeFileServer::file_locked(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = files_.find(id);
    return it == files_.end() ? nullptr : it->second;
}

bool FakeFileServer::has_file(const std::string& id) const {
    return file_locked(id) != nullptr;
}

std::string FakeFileServer::content(const std::string& id) const {
    auto p = content_path(id);
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path FakeFileServer::content_path(const std::string& id) const {
    auto f = file_locked(id);
    if (!f) throw std::runtime_error("no file " + id);
    // Reading can mean applying a deferred upload first. The cast allows that from a const method,
    // since the content a caller sees is the one already uploaded.
    const_cast<FakeFileServer*>(this)->ensure_applied(*f);
    std::lock_guard lk(mu_);
    return f->path;
}

// Does not apply a deferred upload, and need not: block_upload sets the size to the new content's
// at once. An unknown id gives 0.
std::uint64_t FakeFileServer::size_of(const std::string& id) const {
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    return f ? f->size : 0;
}

std::string FakeFileServer::md5_of(const std::string& id) const {
    auto f = file_locked(id);
    // Applying comes first, because it stores the new content unhashed and ensure_hashed then
    // computes the MD5 of that content.
    if (f) const_cast<FakeFileServer*>(this)->ensure_applied(*f);
    if (f) const_cast<FakeFileServer*>(this)->ensure_hashed(*f);
    std::lock_guard lk(mu_);
    return f ? f->md5 : std::string();
}

std::string FakeFileServer::name_of(const std::string& id) const {
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    return f ? f->name : std::string();
}

std::string FakeFileServer::parent_of(const std::string& id) const {
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    return f ? f->parent_id : std::string();
}

// Compares exact names directly inside one folder. It takes mu_, so handlers call it before they
// lock.
std::optional<std::string> FakeFileServer::find(const std::string& parent_id, const std::string& name) const {
    std::lock_guard lk(mu_);
    for (const auto& [id, f] : files_)
        if (f->parent_id == parent_id && f->name == name) return id;
    return std::nullopt;
}

std::vector<std::string> FakeFileServer::names_in(const std::string& parent_id) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> names;
    for (const auto& [id, f] : files_)
        if (f->parent_id == parent_id) names.push_back(f->name);
    // Sorted, so that a test can compare the list without depending on the order of the ids.
    std::sort(names.begin(), names.end());
    return names;
}

// An unknown id gives 0, which no file has, as versions start at 1. A deferred block upload counts
// once it has been applied.
int FakeFileServer::version_of(const std::string& id) const {
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    return f ? f->version : 0;
}

void FakeFileServer::set_versions_answer(const std::string& id, std::string body) {
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    if (f) f->versions_answer = std::move(body);
}

// Takes any JSON value: null unlocks, and anything but the agent's own lock object makes lock()
// answer 423. An unknown id is ignored.
void FakeFileServer::set_lock(const std::string& id, nlohmann::json lock) {
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    if (f) f->lock = std::move(lock);
}

void FakeFileServer::announce(const std::string& id, std::optional<std::uint64_t> size,
                              std::optional<std::string> hash) {
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    if (!f) return;
    // Both values are overwritten on each call, so passing none brings the real size or hash back.
    f->announced_size = size;
    f->announced_hash = std::move(hash);
}

// ---- misbehaviour --------------------------------------------------------------------------

void FakeFileServer::fail(std::string method, std::string path_prefix, int status, int times, std::string body,
                          std::string content_type) {
    // Faults are tried in the order they were added, each for an exact method and the start of the
    // path. With times 2 the first two matching requests fail and the third is answered normally.
    std::lock_guard lk(mu_);
    faults_.push_back(
        Fault{std::move(method), std::move(path_prefix), std::move(body), std::move(content_type), status, times, {}});
}

// The function runs on the request's thread once the failure has been prepared and before it is
// sent, so what it changes is in place when the client sees the error.
void FakeFileServer::fail_once_then(std::string method, std::string path_prefix, int status,
                                    std::function<void()> then) {
    std::lock_guard lk(mu_);
    faults_.push_back(Fault{std::move(method), std::move(path_prefix), R"({"error":"injected failure"})",
                            "application/json", status, 1, std::move(then)});
}

// Status 0 marks a fault that does not fail: handle() lets the request be answered normally and
// then runs the action before the answer goes out. For a download the content is already open by
// then, so a change made here does not alter what is sent.
void FakeFileServer::before_answer(std::string method, std::string path_prefix, std::function<void()> action) {
    std::lock_guard lk(mu_);
    faults_.push_back(Fault{std::move(method), std::move(path_prefix), {}, {}, 0, 1, std::move(action)});
}

void FakeFileServer::clear_faults() {
    std::lock_guard lk(mu_);
    faults_.clear();
}

void FakeFileServer::set_range_mode(RangeMode mode) {
    std::lock_guard lk(mu_);
    range_mode_ = mode;
}

void FakeFileServer::set_download_mode(DownloadMode mode) {
    std::lock_guard lk(mu_);
    download_mode_ = mode;
}

void FakeFileServer::set_upload_answer(UploadAnswer answer) {
    std::lock_guard lk(mu_);
    upload_answer_ = answer;
}

// Applies to one block upload, which keeps at most n bytes for its task and answers 500. The
// client can then ask sync_check how much is held.
void FakeFileServer::cut_next_block_upload_after(std::uint64_t n) {
    std::lock_guard lk(mu_);
    cut_block_upload_ = n;
}

// The bytes held from interrupted uploads of this task, or 0 when there are none or the task was
// completed.
std::uint64_t FakeFileServer::task_bytes(const std::string& task) const {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(task);
    return it == tasks_.end() ? 0 : it->second.size();
}

// ---- request records ---------------------------------------------------------------------

std::vector<FileServerRequest> FakeFileServer::requests() const {
    // Returned as a copy made under the lock, so a test can go through it while requests still
    // come in.
    std::lock_guard lk(mu_);
    return requests_;
}

std::vector<FileServerRequest> FakeFileServer::requests_to(const std::string& method, const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<FileServerRequest> out;
    // The path is compared as the client sent it, without the query and with its percent escapes
    // left in.
    for (const auto& r : requests_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

std::size_t FakeFileServer::count(const std::string& method, const std::string& path) const {
    return requests_to(method, path).size();
}

std::size_t FakeFileServer::count_prefix(const std::string& method, const std::string& path_prefix) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_)
        if (r.method == method && r.path.compare(0, path_prefix.size(), path_prefix) == 0) ++n;
    return n;
}

void FakeFileServer::clear_requests() {
    std::lock_guard lk(mu_);
    requests_.clear();
}

// Takes mu_ and copies, so handlers call it before they lock, and what they add to the call
// afterwards does not reach the list.
void FakeFileServer::record(Call& call) {
    std::lock_guard lk(mu_);
    requests_.push_back(call.rec);
}

// ---- dispatch --------------------------------------------------------------------------------

nlohmann::json FakeFileServer::record_json(const File& f) const {
    // Takes no lock, so the caller holds mu_. An id of at most 14 digits goes out as a number and
    // any other as text: "17" becomes 17 and "abc" stays "abc".
    nlohmann::json id = is_digits(f.id) && f.id.size() < 15 ? nlohmann::json(std::stoull(f.id)) : nlohmann::json(f.id);
    // The hash is the first of these that applies: the announced one, a note why a deferred upload
    // failed, the real MD5, or null when the content is not hashed yet. A test therefore sees a
    // failed deferred upload in the hash field.
    return nlohmann::json{{"id", id},
                          {"name", f.name},
                          {"parent_id", f.parent_id},
                          {"size", f.announced_size.value_or(f.size)},
                          {"hash", f.announced_hash ? nlohmann::json(*f.announced_hash)
                                   : f.broken       ? nlohmann::json("not applied: " + *f.broken)
                                   : f.hashed       ? nlohmann::json(f.md5)
                                                    : nlohmann::json()},
                          {"modification", "2024-05-01 10:00:00"},
                          {"can_write", true},
                          {"can_download", true},
                          {"nb_versions", f.version},
                          {"lock", f.lock}};
}

// Compares with the one current token, so issuing or expiring a token ends the one before it at
// once.
bool FakeFileServer::authorized(const Call& call) const {
    std::lock_guard lk(mu_);
    return call.rec.header("Authorization") == "Bearer " + token_;
}

void FakeFileServer::handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    // This server answers ranges itself (and misbehaves with them on
    // request); the HTTP library must not rewrite any answer by them.
    const_cast<httplib::Request&>(req).ranges.clear();
    Call call;
    call.rec.method = req.method;
    // The raw request target still has its percent escapes, and faults and records compare paths
    // in that form. split_path decodes the segments for the routes.
    std::string target = req.target;
    auto q = target.find('?');
    call.rec.path = target.substr(0, q);
    if (q != std::string::npos) call.rec.query = target.substr(q + 1);
    // For a form body the library has read, these include the form's fields, which is where
    // token() finds grant_type and the rest.
    for (const auto& [k, v] : req.params) call.rec.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) call.rec.headers.emplace_back(k, v);
    // Answers go uncompressed: the HTTP library would compress JSON answers
    // with brotli at its slowest level, which costs a large list of
    // signatures seconds that no real server spends.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    call.segments = split_path(call.rec.path);
    if (!reader) {
        call.rec.body = req.body.substr(0, kKeptBody);
        call.rec.body_size = req.body.size();
    }

    std::optional<Fault> fault;
    {
        std::lock_guard lk(mu_);
        for (auto it = faults_.begin(); it != faults_.end(); ++it) {
            if (it->method != call.rec.method || call.rec.path.compare(0, it->prefix.size(), it->prefix) != 0) continue;
            // Copied before the entry may be erased. The copy is used after mu_ is released, so
            // its function can call server methods that take the lock themselves.
            fault = *it;
            if (--it->times <= 0) faults_.erase(it);
            break;
        }
    }
    if (fault && fault->status == 0) {
        route(call, res, req, reader);
        // Runs when the handler has filled in the answer and before the library sends it.
        fault->then();
        return;
    }
    if (fault) {
        // The body of the refused request is still read off the connection.
        if (reader && !req.is_multipart_form_data())
            (*reader)([&](const char* d, std::size_t n) {
                // The whole body is counted, while the record keeps no more than its first
                // kKeptBody bytes.
                call.rec.body_size += n;
                if (call.rec.body.size() < kKeptBody)
                    call.rec.body.append(d, std::min(n, kKeptBody - call.rec.body.size()));
                return true;
            });
        else if (reader)
            (*reader)([](const httplib::MultipartFormData&) { return true; },
                      [&](const char*, std::size_t n) {
                          call.rec.body_size += n;
                          return true;
                      });
        // A refused request is recorded like any other, so tests can count the attempts a client
        // made.
        record(call);
        res.status = fault->status;
        if (!fault->body.empty()) res.set_content(fault->body, fault->content_type);
        if (fault->then) fault->then();
        return;
    }
    route(call, res, req, reader);
}

void FakeFileServer::route(Call& call, httplib::Response& res, const httplib::Request& req,
                           const httplib::ContentReader* reader) {
    const auto& s = call.segments;
    const std::string& m = call.rec.method;

    // Reads the body off the connection, without which its bytes would stand in front of the next
    // request. The reader can be used once, so it must not be called for a request whose handler
    // reads the body itself. The content of a form is counted and not kept.
    auto read_small_body = [&]() {
        if (!reader) return;
        if (req.is_multipart_form_data()) {
            (*reader)([](const httplib::MultipartFormData&) { return true; },
                      [&](const char*, std::size_t n) {
                          call.rec.body_size += n;
                          return true;
                      });
            return;
        }
        (*reader)([&](const char* d, std::size_t n) {
            call.rec.body_size += n;
            if (call.rec.body.size() < kKeptBody)
                call.rec.body.append(d, std::min(n, kKeptBody - call.rec.body.size()));
            return true;
        });
    };

    // Stands before the authorization check, since a client comes here to get a token. The path
    // lies outside /api/, so the library has already read the body.
    if (m == "POST" && call.rec.path == "/oauth2/token") return token(call, res);
    if (s.empty() || s[0] != "api") {
        read_small_body();
        record(call);
        return error_reply(res, 404, "no route");
    }
    // The three uploads read their own bodies, as these can be large and go to a file or a buffer.
    // For everything else the body is read here, before the handler records the call.
    const bool streaming_route = (m == "PUT" && s.size() == 4 && s[1] == "file" && s[3] == "upload") ||
                                 (m == "POST" && s.size() == 3 && s[1] == "file" && s[2] == "upload") ||
                                 (m == "PUT" && s.size() == 4 && s[1] == "sync" && s[2] == "upload");
    if (!streaming_route) read_small_body();
    if (!authorized(call)) {
        // No handler will run for a refused upload, so its body is read here.
        if (streaming_route) read_small_body();
        record(call);
        return error_reply(res, 401, "Unauthorized");
    }

    // From here on each handler records the call itself. Method, number of segments and fixed
    // words together choose one, and ids come from the decoded segments.
    if (m == "GET" && s.size() == 3 && s[1] == "file") return file_info(call, res, s[2]);
    if (m == "GET" && s.size() == 4 && s[1] == "file" && s[3] == "versions") return versions(call, res, s[2]);
    if (m == "GET" && s.size() == 4 && s[1] == "file" && s[3] == "download") return download(call, res, s[2]);
    if (m == "PUT" && s.size() == 4 && s[1] == "file" && s[3] == "upload") return whole_upload(call, res, reader, s[2]);
    if (m == "POST" && s.size() == 3 && s[1] == "file" && s[2] == "upload")
        return create_upload(call, res, req, reader);
    if (m == "GET" && s.size() == 3 && s[1] == "folder") return folder_info(call, res, s[2]);
    if (m == "GET" && s.size() == 2 && s[1] == "path") return path_lookup(call, res);
    if (m == "POST" && s.size() == 3 && s[1] == "sync" && s[2] == "check") return sync_check(call, res);
    if (m == "GET" && s.size() == 3 && s[1] == "hash") return master_hashes(call, res, s[2]);
    if (m == "POST" && s.size() == 3 && s[1] == "hash") return sub_block_hashes(call, res, s[2]);
    if (m == "PUT" && s.size() == 4 && s[1] == "sync" && s[2] == "upload") return block_upload(call, res, reader, s[3]);
    if ((m == "PUT" || m == "DELETE") && s.size() == 3 && s[1] == "lock") return lock(call, res, s[2], m == "PUT");
    if (m == "GET" && s.size() == 2 && s[1] == "account") {
        record(call);
        return json_reply(res, 200, nlohmann::json{{"id", 42}, {"login", "alice"}});
    }
    record(call);
    error_reply(res, 404, "no route");
}

// ---- handlers ----------------------------------------------------------------------------------

void FakeFileServer::token(Call& call, httplib::Response& res) {
    // Recorded before the lock below, because record() takes mu_ too.
    record(call);
    std::lock_guard lk(mu_);
    // Two ways lead to a token: a waiting authorization code, redeemed once, or the current
    // refresh token while refreshing is not refused. Anything else gets 400 and changes nothing.
    const bool paired = call.rec.param("grant_type") == "authorization_code" && !authorization_code_.empty() &&
                        call.rec.param("code") == authorization_code_;
    if (paired) {
        authorization_code_.clear();  // a code is redeemed once
        refuse_refresh_ = false;
        // Uses the number the access token is about to get: with the serial at 4 the pair is
        // "refresh-5" and "access-5".
        refresh_token_ = "refresh-" + std::to_string(token_serial_ + 1);
    } else if (refuse_refresh_ || call.rec.param("grant_type") != "refresh_token" ||
               call.rec.param("refresh_token") != refresh_token_) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
    } else {
        ++refreshes_;
    }
    // Each success replaces the token, so the former one is refused from now on. A plain refresh
    // hands back the same refresh token.
    token_ = "access-" + std::to_string(++token_serial_);
    res.status = 200;
    res.set_content(nlohmann::json{{"access_token", token_}, {"refresh_token", refresh_token_}}.dump(),
                    "application/json");
}

void FakeFileServer::file_info(Call& call, httplib::Response& res, const std::string& id) {
    record(call);
    auto f = file_locked(id);
    if (!f) return error_reply(res, 404, "File not found in /srv/files");
    // Asked for its record, a lazily kept file is brought up to date and
    // hashed, so that its record tells what the server really holds.
    ensure_applied(*f);
    // Comes after ensure_applied because applying leaves the new content unhashed.
    ensure_hashed(*f);
    std::lock_guard lk(mu_);
    json_reply(res, 200, record_json(*f));
}

// The agent's lock: PUT takes it (423 while another holds it), DELETE
// "?all" releases it.
void FakeFileServer::lock(Call& call, httplib::Response& res, const std::string& id, bool take) {
    record(call);
    auto f = file_locked(id);
    if (!f) return error_reply(res, 404, "File not found");
    std::lock_guard lk(mu_);
    if (take) {
        // The agent may take its own lock again; any other value in the field counts as somebody
        // else's.
        if (!f->lock.is_null() && f->lock != nlohmann::json{{"locked", true}, {"by", "agent"}})
            return error_reply(res, 423, "locked by someone else");
        f->lock = {{"locked", true}, {"by", "agent"}};
    } else {
        // Drops the lock whoever holds it.
        f->lock = nullptr;
    }
    json_reply(res, 200, nlohmann::json::object());
}

bool FakeFileServer::is_locked(const std::string& id) const {
    auto f = file_locked(id);
    std::lock_guard lk(mu_);
    return f && !f->lock.is_null();
}

void FakeFileServer::versions(Call& call, httplib::Response& res, const std::string& id) {
    record(call);
    auto f = file_locked(id);
    if (!f) return error_reply(res, 404, "File not found");
    std::lock_guard lk(mu_);
    if (f->versions_answer) {
        res.status = 200;
        res.set_content(*f->versions_answer, "application/json");
        return;
    }
    json_reply(res, 200, nlohmann::json(f->history));
}

void FakeFileServer::folder_info(Call& call, httplib::Response& res, const std::string& id) {
    record(call);
    std::lock_guard lk(mu_);
    auto it = folders_.find(id);
    if (it == folders_.end()) return error_reply(res, 404, "Folder not found");
    json_reply(res, 200, nlohmann::json{{"id", id}, {"name", it->second.first}, {"parent_id", it->second.second}});
}

void FakeFileServer::path_lookup(Call& call, httplib::Response& res) {
    record(call);
    // The path is compared with the names directly inside the root folder, so a path through
    // subfolders finds nothing unless a file is named that way.
    auto id = find(call.rec.param("root"), call.rec.param("path"));
    if (!id) return error_reply(res, 404, "No such path");
    auto f = file_locked(*id);
    std::lock_guard lk(mu_);
    json_reply(res, 200, nlohmann::json{{"file", record_json(*f)}});
}

void FakeFileServer::download(Call& call, httplib::Response& res, const std::string& id) {
    record(call);
    auto f = file_locked(id);
    if (!f) return error_reply(res, 404, "File not found");
    // Brings a deferred upload into the content first; otherwise path would name the former
    // content while size already gives the new one's.
    ensure_applied(*f);
    std::filesystem::path path;
    std::uint64_t size = 0;
    RangeMode range_mode;
    DownloadMode download_mode;
    {
        // Path and size are read under one lock, so that they belong to the same version.
        std::lock_guard lk(mu_);
        path = f->path;
        size = f->size;
        range_mode = range_mode_;
        download_mode = download_mode_;
    }
    // Opened now, so that a new version stored meanwhile does not change
    // what this answer sends.
    auto fd = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd->fd < 0) return error_reply(res, 500, "cannot open content");

    std::string range_header = call.rec.header("Range");
    // In IgnoreRange mode the header is passed over and the whole content follows with 200.
    if (!range_header.empty() && range_mode != RangeMode::IgnoreRange) {
        auto ranges = parse_range_header(range_header, size);
        if (!ranges) {
            res.status = 416;
            // Tells the client the real size, as a 416 answer does, so that it can choose a range
            // that fits.
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        auto read_range = [&](const ParsedRange& r) {
            std::string data(static_cast<std::size_t>(r.last - r.first + 1), '\0');
            pread_all(fd->fd, data.data(), data.size(), r.first);
            return data;
        };
        // The answer's length announced, and the connection closed once
        // `cut` of its bytes are sent.
        auto cut_short = [&res](std::string body, std::size_t cut, const std::string& content_type) {
            // Shared, because the provider runs after the handler has returned and its locals are
            // gone.
            auto sent = std::make_shared<std::string>(std::move(body));
            res.set_content_provider(sent->size(), content_type,
                                     [sent, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         // Returning false makes the library drop the connection.
                                         // With 1000 bytes announced and a cut of 500, the client
                                         // receives 500 bytes and then meets the end.
                                         if (offset >= cut) return false;
                                         return sink.write(sent->data() + offset, std::min(length, cut - offset));
                                     });
        };
        // One range is answered with its bare bytes, and several as a multipart body.
        if (ranges->size() == 1) {
            std::string data = read_range(ranges->front());
            // Changes the first byte but neither length nor headers, so the client can notice it
            // only by checking the content.
            if (range_mode == RangeMode::WrongBytes && !data.empty()) data[0] = static_cast<char>(data[0] ^ 0x5A);
            res.status = range_mode == RangeMode::SingleAs200 ? 200 : 206;
            if (res.status == 206)
                res.set_header("Content-Range", "bytes " + std::to_string(ranges->front().first) + "-" +
                                                    std::to_string(ranges->front().last) + "/" + std::to_string(size));
            if (range_mode == RangeMode::CutBody) return cut_short(data, data.size() / 2, "application/octet-stream");
            res.set_content(std::move(data), "application/octet-stream");
            return;
        }
        const std::string boundary = "fake-file-server-3d6b6a4f";
        const std::string eol = range_mode == RangeMode::LfOnly ? "\n" : "\r\n";
        std::string body;
        std::size_t parts = ranges->size();
        if (range_mode == RangeMode::DropLastPart) --parts;
        // Sends up to 1000 bytes of the first range a second time as an additional part. For a
        // first range of 5000 to 9999 the added part is 5000 to 5999.
        if (range_mode == RangeMode::Overlapping) {
            const ParsedRange& r = ranges->front();
            ranges->push_back(ParsedRange{r.first, std::min<std::uint64_t>(r.last, r.first + 999)});
            ++parts;
        }
        for (std::size_t k = 0; k < parts; ++k) {
            // Reversed changes only the order of the parts, and each still names its own range: of
            // three, the third is sent first.
            const std::size_t i = range_mode == RangeMode::Reversed ? parts - 1 - k : k;
            ParsedRange r = (*ranges)[i];
            std::string data = read_range(r);
            if (range_mode == RangeMode::WrongBytes && i == 0 && !data.empty())
                data[0] = static_cast<char>(data[0] ^ 0x5A);
            // Moves the numbers in the part's header by 2^40 after the data was read, so real
            // bytes arrive under a place far beyond the file's end.
            if (range_mode == RangeMode::PastTheEnd && i == parts - 1) {
                r.first += 1ull << 40;
                r.last += 1ull << 40;
            }
            // The line end before the delimiter belongs to the delimiter and not to the data in
            // front of it, and so the body itself starts with one.
            body += eol + "--" + boundary + eol + "Content-Type: application/octet-stream" + eol +
                    "Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                    std::to_string(size) + eol + eol + data;
            // Text after a part's data that looks much like a delimiter but has one dash, to be
            // skipped by a client that reads parts by their delimiters.
            if (range_mode == RangeMode::PaddedParts) body += eol + "-" + boundary + " is no delimiter";
        }
        body += eol + "--" + boundary + "--" + eol;
        if (range_mode == RangeMode::Truncate) {
            const auto& r = ranges->back();
            // Cuts off the closing delimiter and half of the last part. The delimiter is two line
            // ends, the 25-character boundary and four dashes, 33 bytes with CRLF; for a last part
            // of 1000 bytes, 533 go. The announced length is that of the shortened body.
            body.resize(body.size() - eol.size() * 2 - boundary.size() - 4 - (r.last - r.first + 1) / 2);
        }
        std::string content_type = "multipart/byteranges; boundary=" + boundary;
        if (range_mode == RangeMode::QuotedBoundary)
            content_type = "multipart/byteranges; boundary=\"" + boundary + "\"";
        if (range_mode == RangeMode::NoBoundary) content_type = "multipart/byteranges";
        res.status = 206;
        if (range_mode == RangeMode::CutBody) {
            const auto& r = ranges->back();
            // The same place as in Truncate mode, but here the full length is announced and the
            // connection ends early.
            const std::size_t cut = body.size() - eol.size() * 2 - boundary.size() - 4 - (r.last - r.first + 1) / 2;
            return cut_short(std::move(body), cut, content_type);
        }
        res.set_content(std::move(body), content_type);
        return;
    }

    res.status = 200;
    // The additional bytes are included in the announced length, so the answer as such is well
    // formed and merely longer than the file.
    const std::uint64_t extra = download_mode == DownloadMode::ExtraBytes ? 4096 : 0;
    const std::uint64_t rate = transfer_rate_;
    // The library calls this again and again with the offset reached so far, and each call sends
    // one piece. It captures the shared descriptor, which keeps the content open until the answer
    // is done. Paced pieces are small, so that the rate is even instead of coming in bursts of 1
    // MiB.
    auto provide = [fd, size, extra, download_mode, rate](std::size_t offset, std::size_t length,
                                                          httplib::DataSink& sink) {
        std::vector<char> buf(
            static_cast<std::size_t>(std::min<std::uint64_t>(length, rate == 0 ? kBlock : kPacedPiece)));
        pace(rate, buf.size());
        std::uint64_t off = offset;
        std::size_t k = buf.size();
        // Past the content come the filler bytes of ExtraBytes mode, all 'j' and no more than the
        // extra length.
        if (off >= size) {
            std::fill(buf.begin(), buf.end(), 'j');
            k = static_cast<std::size_t>(std::min<std::uint64_t>(k, size + extra - off));
        } else {
            // Stops at the end of the content, so that a piece holds either content or filler and
            // not both.
            k = static_cast<std::size_t>(std::min<std::uint64_t>(k, size - off));
            // Once the headers are sent no error status can follow, so a failed read ends the
            // connection instead.
            if (!pread_all(fd->fd, buf.data(), k, off)) return false;
            if (download_mode == DownloadMode::WrongBytes && off == 0 && k > 0)
                buf[0] = static_cast<char>(buf[0] ^ 0x5A);
        }
        return sink.write(buf.data(), k);
    };
    if (download_mode == DownloadMode::NoLength) {
        // The chunked provider keeps its own count, in shared memory because it outlives the
        // handler.
        auto offset = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(
            "application/octet-stream", [provide, offset, size](std::size_t, httplib::DataSink& sink) {
                if (*offset >= size) {
                    // Writes the closing chunk, the one sign of the end that a client gets without
                    // a length.
                    sink.done();
                    return true;
                }
                std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - *offset));
                if (!provide(static_cast<std::size_t>(*offset), want, sink)) return false;
                *offset += want;
                return true;
            });
        return;
    }
    res.set_content_provider(static_cast<std::size_t>(size + extra), "application/octet-stream", provide);
}

void FakeFileServer::whole_upload(Call& call, httplib::Response& res, const httplib::ContentReader* reader,
                                  const std::string& id) {
    auto f = file_locked(id);
    // The body goes to a temporary file before anything is judged, so a refused upload leaves the
    // stored content as it was.
    auto temp = temp_path();
    bool write_ok = true;
    {
        // The enclosing block closes the file before it is compared, renamed or hashed.
        Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const std::uint64_t rate = transfer_rate_;
        auto sink = [&](const char* d, std::size_t n) {
            pace(rate, n);
            call.rec.body_size += n;
            upload_body_bytes_ += n;
            if (call.rec.body.size() < kKeptBody)
                call.rec.body.append(d, std::min(n, kKeptBody - call.rec.body.size()));
            // A failed write is only noted, and the body is read on to its end so that the refusal
            // can be answered.
            if (!write_all(out.fd, d, n)) write_ok = false;
            return true;
        };
        if (reader) (*reader)(sink);
    }
    record(call);
    if (!f) {
        std::filesystem::remove(temp);
        return error_reply(res, 404, "File not found in /srv/files");
    }
    std::string declared = call.rec.header("Content-Length");
    // Compared as text with the count of bytes received. A body sent without a Content-Length is
    // refused too.
    if (!write_ok || declared.empty() || std::to_string(call.rec.body_size) != declared) {
        std::filesystem::remove(temp);
        return error_reply(res, 400, "body does not match its Content-Length");
    }
    bool hash;
    {
        std::lock_guard lk(mu_);
        hash = !lazy_hashing_;
        f->pending.reset();  // a block upload not applied yet is replaced whole
    }
    replace_content(*f, temp, hash);
    std::lock_guard lk(mu_);
    nlohmann::json answer = record_json(*f);
    // By now the new content is stored correctly, and the modes falsify nothing but the answer. A
    // test can then see whether the client checks what it is told.
    switch (upload_answer_) {
        case UploadAnswer::Honest:
            break;
        case UploadAnswer::WrongSize:
            answer["size"] = f->size + 1;
            break;
        case UploadAnswer::WrongHash:
            answer["hash"] = md5_hex_of("other", 5);
            break;
        case UploadAnswer::BlankId:
            answer["id"] = " ";
            break;
        case UploadAnswer::NotJson:
            res.status = 200;
            res.set_content("OK", "text/plain");
            return;
    }
    json_reply(res, 200, answer);
}

void FakeFileServer::create_upload(Call& call, httplib::Response& res, const httplib::Request& req,
                                   const httplib::ContentReader* reader) {
    std::string folder_id, filename, part_name;
    bool have_file = false;
    auto temp = temp_path();
    {
        Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (reader && req.is_multipart_form_data()) {
            (*reader)(
                [&](const httplib::MultipartFormData& part) {
                    // The library announces a part first and then delivers its content, possibly
                    // in several pieces. The name remembered here tells the second function where
                    // they belong.
                    part_name = part.name;
                    if (part.name == "targetFile") {
                        have_file = true;
                        filename = part.filename;
                        // The details of the form are added to the record as headers under made-up
                        // names, so that tests can read them with header().
                        call.rec.headers.emplace_back("X-Part-Content-Type", part.content_type);
                    }
                    return true;
                },
                [&](const char* d, std::size_t n) {
                    call.rec.body_size += n;
                    if (part_name == "folderId") folder_id.append(d, n);
                    if (part_name == "targetFile") write_all(out.fd, d, n);
                    return true;
                });
        }
    }
    // The raw file name of the form, as it stood in the part's header.
    call.rec.headers.emplace_back("X-Part-Filename", filename);
    call.rec.headers.emplace_back("X-Part-FolderId", folder_id);
    record(call);
    if (!have_file) {
        std::filesystem::remove(temp);
        return error_reply(res, 400, "no targetFile part");
    }
    std::string name;
    for (std::size_t i = 0; i < filename.size(); ++i) {
        // Takes the backslash off an escaped character, so a\"b becomes a"b. A lone backslash at
        // the end of the name is kept.
        if (filename[i] == '\\' && i + 1 < filename.size()) {
            name.push_back(filename[++i]);
            continue;
        }
        name.push_back(filename[i]);
    }
    // Two files of one name in a folder are refused, since find(), and with it sync_check, looks
    // files up by folder and name.
    if (find(folder_id, name)) {
        std::filesystem::remove(temp);
        return error_reply(res, 409, "A file with this name already exists");
    }
    auto f = std::make_shared<File>();
    f->name = name;
    f->parent_id = folder_id;
    bool hash;
    {
        std::lock_guard lk(mu_);
        hash = !lazy_hashing_;
    }
    // Stored, and hashed unless lazy, before the file gets its id and becomes visible to other
    // requests.
    replace_content(*f, temp, hash);
    std::lock_guard lk(mu_);
    f->id = std::to_string(next_id_++);
    files_[f->id] = f;
    json_reply(res, 200, record_json(*f));
}

void FakeFileServer::set_sync_check_delay(std::chrono::milliseconds delay) {
    sync_check_delay_ms_ = delay.count();
}

// Answers one of four ways, in this order: 206 when bytes of the task are held from an interrupted
// upload, 404 when the folder has no such file, 200 when size and MD5 match, and 210 with the
// block hashes when the content differs.
void FakeFileServer::sync_check(Call& call, httplib::Response& res) {
    record(call);
    // Waits without holding mu_, so only this request is delayed.
    if (const auto delay = sync_check_delay_ms_.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    // Parsing is told not to throw; a broken body gives a value that is not an object, and the
    // check below turns it into a 400.
    nlohmann::json body = nlohmann::json::parse(call.rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("md5") || !body.contains("name") || !body.contains("parentFolder") ||
        !body.contains("size") || !body.contains("task") || !body["size"].is_string())
        return error_reply(res, 400, "bad sync check");
    std::string task = body["task"].get<std::string>();
    {
        std::lock_guard lk(mu_);
        auto t = tasks_.find(task);
        // Tells the client how many bytes to leave out when it sends the body again; block_upload
        // puts the held ones in front.
        if (t != tasks_.end() && !t->second.empty())
            return json_reply(res, 206, nlohmann::json{{"task", {{"length", t->second.size()}}}});
    }
    auto id = find(body["parentFolder"].get<std::string>(), body["name"].get<std::string>());
    if (!id) return error_reply(res, 404, "No such file");
    auto f = file_locked(*id);
    ensure_applied(*f);
    ensure_hashed(*f);
    std::lock_guard lk(mu_);
    // The size arrives as text and is compared as text, so it must be written in plain digits:
    // "1048576" matches and "01048576" does not.
    if (f->md5 == body["md5"].get<std::string>() && std::to_string(f->size) == body["size"].get<std::string>())
        return json_reply(res, 200, nlohmann::json{{"file", record_json(*f)}});
    json_reply(res, 210, nlohmann::json{{"file", record_json(*f)}, {"hashes", f->blocks}});
}

void FakeFileServer::master_hashes(Call& call, httplib::Response& res, const std::string& id) {
    record(call);
    auto f = file_locked(id);
    if (!f) return error_reply(res, 404, "File not found");
    ensure_applied(*f);
    ensure_hashed(*f);
    std::lock_guard lk(mu_);
    // One hash for each started block, in file order. An empty file gives an empty list.
    json_reply(res, 200, nlohmann::json{{"hashes", f->blocks}});
}

// Answers with one list of signatures for each requested block, in the order of the request, which
// lets a client find matching pieces inside a block that differs.
void FakeFileServer::sub_block_hashes(Call& call, httplib::Response& res, const std::string& id) {
    record(call);
    auto f = file_locked(id);
    if (!f) return error_reply(res, 404, "File not found");
    nlohmann::json body = nlohmann::json::parse(call.rec.body, nullptr, false);
    if (!body.is_object() || !body.contains("offsets") || !body["offsets"].is_array())
        return error_reply(res, 400, "bad offsets");
    ensure_applied(*f);
    std::filesystem::path path;
    std::uint64_t size = 0;
    {
        std::lock_guard lk(mu_);
        path = f->path;
        size = f->size;
    }
    std::vector<std::uint64_t> wanted;
    // The entries are block numbers in spite of the field's name, and are multiplied by kBlock
    // below: 2 means the block at byte 2,097,152.
    for (const auto& off : body["offsets"]) wanted.push_back(off.get<std::uint64_t>());
    std::vector<nlohmann::json> lists(wanted.size());
    // Holds positions in wanted and not block numbers, so each result goes to the place of the
    // answer where it was asked for.
    std::vector<std::size_t> todo;  // the requested blocks not computed yet
    {
        // A server keeps these with the file; this one computes each
        // block's once per content, when a request first needs it.
        std::lock_guard lk(mu_);
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            auto known = f->sub_block_lists.find(wanted[i]);
            // The kept lists belong to the content at f->path. If that is no longer the path read
            // above, a new version has come in and its signatures must not be mixed into this
            // answer.
            if (known != f->sub_block_lists.end() && f->path == path)
                lists[i] = known->second;
            else
                todo.push_back(i);
        }
    }
    // The blocks of a large request are spread over the cores, as a server
    // with several spreads them.
    std::atomic<std::size_t> next{0};
    auto compute = [&] {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::vector<char> buf(kBlock);
        // The shared counter gives each position to one thread, so no two write the same entry of
        // lists and no lock is needed.
        for (std::size_t k; (k = next++) < todo.size();) {
            nlohmann::json list = nlohmann::json::array();
            const std::uint64_t start = wanted[todo[k]] * kBlock;
            // A block that starts at or beyond the end of the file gets an empty list and no
            // error.
            if (start < size) {
                auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - start));
                pread_all(fd.fd, buf.data(), n, start);
                for (std::size_t s = 0; s < n; s += kSubBlock) {
                    // The last sub-block may be short: a block of 150,000 bytes gives pieces of
                    // 65,536, 65,536 and 18,928.
                    std::size_t len = std::min<std::size_t>(kSubBlock, n - s);
                    const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + s);
                    std::uint32_t x = len >= 32 ? weak_sig(p) : 0;
                    list.push_back(nlohmann::json{{"xor", x}, {"md5", md5_hex_of(p, len)}});
                }
            }
            lists[todo[k]] = std::move(list);
        }
    };
    std::vector<std::thread> helpers;
    // No more threads than blocks to compute, than cores or than eight. The library may report 0
    // cores, and then the calling thread does all the work.
    const std::size_t threads = std::min<std::size_t>({todo.size(), std::thread::hardware_concurrency(), 8});
    // Counts from 1 because the calling thread is one of the workers.
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(compute);
    compute();
    for (auto& t : helpers) t.join();
    {
        std::lock_guard lk(mu_);
        // Kept for later requests only while the file still has the content these were computed
        // from.
        if (f->path == path)
            for (std::size_t i : todo) f->sub_block_lists[wanted[i]] = lists[i];
    }
    json_reply(res, 200, nlohmann::json{{"hashes", std::move(lists)}});
}

// Builds new content from a block body whose actions start at pos, taking copies from base. It
// works in three steps: read all actions, check that they cover the whole size, then write them
// while a second thread hashes what stands. The result is either a temporary file that the caller
// must store or remove, or a fault text with no file left behind.
FakeFileServer::Rebuilt FakeFileServer::rebuild(const std::string& body, std::size_t pos, const Base& base,
                                                std::uint64_t size, const std::string& md5) {
    const std::filesystem::path& old_path = base.path;
    const std::uint64_t old_size = base.size;
    // The subtraction cannot wrap, because pos is moved forward only after need() has confirmed
    // that the bytes are there.
    auto need = [&](std::size_t n) { return body.size() - pos >= n; };
    // The body is read whole first and refused for what it says; only a body
    // that makes sense is applied.
    struct Op {
        bool add = false;
        std::uint64_t from = 0;  // in the body (new bytes) or in the old content
        std::uint64_t length = 0;
        std::uint64_t to = 0;
    };
    std::vector<Op> ops;
    std::string fault;
    auto copy = [&](std::uint64_t from, std::uint64_t len, std::uint64_t to) {
        if (old_path.empty()) {
            fault = "copy without a server copy";
            return;
        }
        if (from >= old_size) {
            fault = "copy from beyond the server copy";
            return;
        }
        // The old content's last block may be short: copying block 2 of a 2.5 MiB file gives
        // 524,288 bytes.
        len = std::min(len, old_size - from);
        if (to + len > size) {
            fault = "copy past the announced size";
            return;
        }
        ops.push_back(Op{false, from, len, to});
    };
    while (pos < body.size() && fault.empty()) {
        // Every action starts with 13 bytes: the tag, an 8-byte offset and a 4-byte number, which
        // is the length for new bytes and the block number for copies.
        if (!need(13)) {
            fault = "truncated action";
            break;
        }
        int tag = static_cast<unsigned char>(body[pos]);
        if (tag == 0) {
            // For new bytes the offset comes first and the length second, while both copy actions
            // put their number before the offset.
            std::uint64_t off = get_le(body, pos + 1, 8);
            auto len = static_cast<std::size_t>(get_le(body, pos + 9, 4));
            pos += 13;
            if (!need(len)) {
                fault = "truncated AddBlock";
                break;
            }
            if (off + len > size) {
                fault = "AddBlock past the announced size";
                break;
            }
            // Notes where the bytes lie in the body instead of copying them, so the body must stay
            // unchanged until the writing is done.
            ops.push_back(Op{true, pos, len, off});
            pos += len;
        } else if (tag == 1) {
            std::uint64_t block = get_le(body, pos + 1, 4);
            std::uint64_t off = get_le(body, pos + 5, 8);
            pos += 13;
            copy(block * kBlock, kBlock, off);
        } else if (tag == 2) {
            std::uint64_t sub = get_le(body, pos + 1, 4);
            std::uint64_t off = get_le(body, pos + 5, 8);
            pos += 13;
            // Counted in sub-blocks from the start of the old content, so sub-block 16 is the
            // start of block 1.
            copy(sub * kSubBlock, kSubBlock, off);
        } else {
            fault = "unknown action";
        }
    }
    // Applied in the order of the new content when no two actions write the
    // same bytes (the order then makes no difference), so that the check's
    // hashing follows the writing instead of waiting for its end.
    std::vector<Op> order = ops;
    std::stable_sort(order.begin(), order.end(), [](const Op& x, const Op& y) { return x.to < y.to; });
    // How far the new content is covered without a gap, going through the actions by offset. Those
    // for 0 to 99 and 200 to 299 leave it at 100, the loop stops at the gap, and the test below
    // refuses the body.
    std::uint64_t reach = 0;
    bool disjoint = true;
    for (const Op& op : order) {
        if (op.to > reach) break;
        // Starting below the covered part means that two actions write the same bytes.
        if (op.to < reach && op.length > 0) disjoint = false;
        reach = std::max(reach, op.to + op.length);
    }
    if (fault.empty() && reach < size) fault = "the body leaves bytes of the new content unset";
    if (!fault.empty()) return Rebuilt{{}, fault, {}, {}, 0, {}};
    // The new content's first blocks copied in place from the old one are
    // the old one's: the check goes on from the old version's hashes there.
    std::uint64_t same = 0;
    for (const Op& op : order) {
        // Counts only copies that leave bytes where they were, in an unbroken run from byte 0. The
        // first action of another kind ends the run.
        if (!disjoint || op.add || op.from != op.to || op.to != same) break;
        same += op.length;
    }
    // Whole blocks only, and no more than the old version has hashes for: 3.5 MiB in place give
    // three blocks, and an unhashed base gives none, so that everything is hashed.
    const std::size_t same_blocks =
        std::min({static_cast<std::size_t>(same / kBlock), base.states.size(), base.blocks.size()});
    // With overlaps the body's own order counts, because the later action has to win. The hashing
    // thread then hears of no progress until finish().
    if (!disjoint) order = std::move(ops);

    Fd old(old_path.empty() ? -1 : ::open(old_path.c_str(), O_RDONLY | O_CLOEXEC));
    auto temp = temp_path();
    Fd out(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Gives the file its full size first, so that actions can be written at their offsets in
    // either order. A failure here means that the check is not started and no action is applied.
    if (out.fd < 0 || ::ftruncate(out.fd, static_cast<off_t>(size)) != 0) fault = "cannot size the new content";
    Written written(size);
    // The check's pass also gives the block hashes the stored file keeps.
    Rebuilt rebuilt{temp, {}, {}, {}, 0, {}};
    // Holds references to locals of this call, so every way out after its start has to pass the
    // join below.
    std::thread check;
    if (fault.empty())
        check = std::thread([&] {
            hash_file(temp, rebuilt.md5, rebuilt.blocks, rebuilt.size, rebuilt.states, &written, same_blocks,
                      &base.blocks, &base.states);
        });
    std::vector<char> buf(kBlock);
    for (const Op& op : order) {
        if (!fault.empty()) break;
        if (op.add) {
            // A piece at a time, so that the check follows a long run of new bytes.
            for (std::uint64_t done = 0; done < op.length && fault.empty(); done += kBlock) {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(op.length - done, kBlock));
                if (!pwrite_all(out.fd, body.data() + op.from + done, k, op.to + done))
                    fault = "cannot write the new content";
                // The actions run by offset here, so everything below this point is written and
                // the hashing may read it.
                if (disjoint) written.advance(op.to + done + k);
            }
        } else {
            // Copied inside the kernel where it can, as a server would.
            auto in_at = static_cast<off_t>(op.from), out_at = static_cast<off_t>(op.to);
            std::uint64_t left = op.length;
            while (left > 0) {
                // Moves both offsets on by the number of bytes it copied, so the next call
                // continues from there.
                ssize_t n = ::copy_file_range(old.fd, &in_at, out.fd, &out_at, static_cast<std::size_t>(left), 0);
                // An error and a result of 0 both end the kernel's copy, and the loop below
                // finishes the rest by reading and writing, starting after the part already
                // copied.
                if (n <= 0) break;
                left -= static_cast<std::uint64_t>(n);
            }
            for (std::uint64_t done = op.length - left; left > 0 && fault.empty();) {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
                if (!pread_all(old.fd, buf.data(), k, op.from + done) ||
                    !pwrite_all(out.fd, buf.data(), k, op.to + done))
                    fault = "copy failed";
                done += k;
                left -= k;
            }
        }
        if (disjoint) written.advance(op.to + op.length);
    }
    // Has to come before the join. After a fault the hashing thread may be waiting for bytes that
    // will not be written, and this wakes it so that it stops.
    written.finish(fault.empty());
    if (check.joinable()) check.join();
    // The content is compared with the MD5 the client sent only if everything was written, so an
    // earlier fault keeps its own text.
    if (fault.empty() && rebuilt.md5 != md5)
        fault = "MD5 of the rebuilt content does not match the body: " + rebuilt.md5;
    if (!fault.empty()) {
        std::filesystem::remove(temp);
        return Rebuilt{{}, fault, {}, {}, 0, {}};
    }
    // Counts the blocks whose hashing was saved, for rebuilds that succeeded.
    md5_blocks_resumed_ += same_blocks;
    return rebuilt;
}

// Does the work block_upload put off. It takes mu_ itself and rebuilds without holding it, so
// callers must not hold it. With nothing pending it returns at once.
void FakeFileServer::ensure_applied(File& f) {
    std::optional<PendingBody> pending;
    Base base;
    {
        std::lock_guard lk(mu_);
        if (!f.pending) return;
        pending = std::move(f.pending);
        // A moved-from optional still holds a value, and without the reset the next call would try
        // to apply an emptied body.
        f.pending.reset();
        base.path = f.path;
        // Asked of the file itself, because f.size has given the size of the new content since the
        // upload was accepted.
        base.size = std::filesystem::file_size(base.path);
        if (f.hashed) {
            base.blocks = f.blocks;
            base.states = f.states;
        }
    }
    auto rebuilt = rebuild(pending->body, pending->pos, base, pending->size, pending->md5);
    if (!rebuilt.fault.empty()) {
        // The file keeps its former content, and its record says why.
        std::lock_guard lk(mu_);
        // Takes back the size that was set in advance, so that the record describes the content
        // the file still has.
        f.size = base.size;
        f.broken = rebuilt.fault;
        return;
    }
    // Stored unhashed; ensure_hashed supplies the hashes when a caller needs them.
    replace_content(f, rebuilt.path, false);
}

void FakeFileServer::block_upload(Call& call, httplib::Response& res, const httplib::ContentReader* reader,
                                  const std::string& task) {
    std::string body;
    bool too_long = false;
    bool complete = true;
    const std::uint64_t rate = transfer_rate_;
    // Room for the whole body at once, instead of growing it piece by piece.
    if (const std::string declared = call.rec.header("Content-Length");
        !declared.empty() && is_digits(declared) && declared.size() < 15)
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::stoull(declared), kMaxBlockBody)));
    if (reader)
        complete = (*reader)([&](const char* d, std::size_t n) {
            pace(rate, n);
            call.rec.body_size += n;
            block_body_bytes_ += n;
            upload_body_bytes_ += n;
            // The rest of a body that is too long is still read, so that the client gets to the
            // 413 answer.
            if (body.size() + n > kMaxBlockBody) {
                too_long = true;
                return true;
            }
            body.append(d, n);
            return true;
        });
    call.rec.body = body.substr(0, kKeptBody);
    record(call);
    if (too_long) return error_reply(res, 413, "block body too long");

    {
        std::lock_guard lk(mu_);
        // Creates an empty entry for a task not seen before. It is removed again below once a body
        // has arrived whole.
        std::string& held = tasks_[task];
        if (!complete) {
            // The client went away inside the body: what came is kept for a
            // resumption, nothing is applied.
            held += body;
            return;
        }
        if (cut_block_upload_) {
            // Keeps at most the number of bytes set by the test, or the whole body if that is
            // shorter, and answers as if the connection had failed.
            held += body.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(*cut_block_upload_, body.size())));
            cut_block_upload_.reset();
            res.status = 500;
            res.set_content(R"({"error":"connection lost"})", "application/json");
            return;
        }
        // A resuming client sends just the rest: with 700 bytes held and 300 sent, the 1000 bytes
        // together are the body.
        if (!held.empty()) body = held + body;
        // Forgotten before the body is decoded, so after a refusal the client starts over and is
        // not told to continue.
        tasks_.erase(task);
    }

    // Decode and apply the body against this server's own copy.
    std::size_t pos = 0;
    auto need = [&](std::size_t n) { return body.size() - pos >= n; };
    if (!need(1)) return error_reply(res, 422, "empty block body");
    const int mode = static_cast<unsigned char>(body[pos++]);
    std::shared_ptr<File> target;
    std::string new_name, new_folder;
    if (mode == 1) {
        if (!need(4)) return error_reply(res, 422, "truncated header");
        // The id has four bytes here, so files with a text id or a number of 2^32 or more cannot
        // be reached through this upload.
        std::string id = std::to_string(get_le(body, pos, 4));
        pos += 4;
        target = file_locked(id);
        if (!target) return error_reply(res, 404, "File not found");
    } else if (mode == 0) {
        if (!need(8)) return error_reply(res, 422, "truncated header");
        new_folder = std::to_string(get_le(body, pos, 4));
        auto n = static_cast<std::size_t>(get_le(body, pos + 4, 4));
        pos += 8;
        if (!need(n)) return error_reply(res, 422, "truncated name");
        new_name = body.substr(pos, n);
        pos += n;
    } else {
        return error_reply(res, 422, "unknown mode");
    }
    if (!need(24)) return error_reply(res, 422, "truncated header");
    static constexpr char digits[] = "0123456789abcdef";
    std::string md5;
    // From raw bytes to lower-case hex, the form in which rebuild compares it with the MD5 it
    // computed.
    for (int i = 0; i < 16; ++i) {
        auto b = static_cast<unsigned char>(body[pos + i]);
        md5.push_back(digits[b >> 4]);
        md5.push_back(digits[b & 15]);
    }
    pos += 16;
    const std::uint64_t size = get_le(body, pos, 8);
    pos += 8;

    Base base;
    bool defer = false;
    if (target) {
        // An earlier upload that is still pending comes first, because this body's copies refer to
        // the content that one produced.
        ensure_applied(*target);
        std::lock_guard lk(mu_);
        base.path = target->path;
        base.size = target->size;
        // The old hashes are passed along only when they belong to the present content; without
        // them rebuild hashes from the first byte.
        if (target->hashed) {
            base.blocks = target->blocks;
            base.states = target->states;
        }
        defer = lazy_hashing_;
    }
    if (defer) {
        // Applied when the file is next read: the benchmark then times the
        // agent's road, not this server's rebuild and hashing of the file.
        std::lock_guard lk(mu_);
        // The action position goes along, so the header is not read again. The body's actions have
        // not been checked at this point: a bad one shows later as a fault in the file's record.
        target->pending = PendingBody{std::move(body), pos, size, md5};
        target->size = size;
        // The old hashes no longer fit what the record describes, so its hash is null until the
        // content is rebuilt and hashed.
        target->hashed = false;
        return json_reply(res, 200, nlohmann::json{{"file", record_json(*target)}});
    }
    auto rebuilt = rebuild(body, pos, base, size, md5);
    if (!rebuilt.fault.empty()) return error_reply(res, 422, rebuilt.fault);
    const std::filesystem::path temp = rebuilt.path;
    if (target) {
        // Uses the hashes that rebuild computed while writing, so the file is not read a second
        // time.
        store_content(*target, temp, std::move(rebuilt.md5), std::move(rebuilt.blocks), std::move(rebuilt.states),
                      rebuilt.size, true);
        std::lock_guard lk(mu_);
        return json_reply(res, 200, nlohmann::json{{"file", record_json(*target)}});
    }
    // Looked up once the content stands, so a broken body is reported before a name already taken.
    // The rebuilt file belongs to this handler, which removes it on refusal.
    if (find(new_folder, new_name)) {
        std::filesystem::remove(temp);
        return error_reply(res, 409, "A file with this name already exists");
    }
    auto f = std::make_shared<File>();
    f->name = new_name;
    f->parent_id = new_folder;
    replace_content(*f, temp);
    std::lock_guard lk(mu_);
    // The new file gets its id and enters the map in the same locked section that builds the
    // answer, so the record tells the id under which it can be found.
    f->id = std::to_string(next_id_++);
    files_[f->id] = f;
    json_reply(res, 200, nlohmann::json{{"file", record_json(*f)}});
}

}  // namespace kestro_vadu::testing

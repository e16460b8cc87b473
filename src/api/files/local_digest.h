#pragma once
// What an upload knows of a local file's content without holding it: the
// file's stamp (identity, size, modification time) and its MD5, computed on
// a thread of its own so that hashing overlaps sending. A digest is the
// digest of what the file holds as long as the file's stamp has not changed
// since the digest began.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kestro_vadu::api::files {

// A file as the file system describes it. Two equal stamps taken around a
// read mean nobody replaced, resized or wrote the file meanwhile, as far as
// its times tell: a write moves the change time, which no program can set
// back, and the modification time unless a program sets it back. Within one
// tick of the file system's clock, or through a shared mapping, a write may
// move neither.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at the path; the system's error text on failure.
base::Result<FileStamp> file_stamp(const std::filesystem::path& path);

// How a local file's content is had.
enum class LocalRead {
    // From what an earlier read found while the file's stamp still holds.
    Remembered,
    // From a read made now: no stamp shows a write through a shared mapping.
    Afresh,
};

// The lower-case hexadecimal MD5 of a local file, computed on a thread of
// its own from the moment it is started, or known at once when
// `known_content` read the file before and nothing can have changed it
// since. The digest describes the file as its stamp says, and only while the
// file still has that stamp.
class PendingMd5 {
public:
    // Takes the file's stamp, then starts hashing (or, when `read` allows,
    // takes what an earlier read found). Errors: the stamp's ("Failed to
    // read local file metadata: {}").
    static base::Result<std::shared_ptr<PendingMd5>> start(const std::filesystem::path& path,
                                                           LocalRead read = LocalRead::Remembered);
    ~PendingMd5();
    PendingMd5(const PendingMd5&) = delete;
    PendingMd5& operator=(const PendingMd5&) = delete;

    const FileStamp& stamp() const { return stamp_; }
    // A digest already known, for a file that had that stamp.
    static std::shared_ptr<PendingMd5> ready(FileStamp stamp, std::string md5);
    // Waits for the digest; the texts of `md5_file_hex` on failure.
    base::Result<std::string> get();

private:
    struct State;
    PendingMd5(FileStamp stamp, std::shared_ptr<State> state);
    FileStamp stamp_;
    std::shared_ptr<State> state_;
};

// A block that changed since the read before, which held the content with
// MD5 `md5_before` then: the 64 KiB sub-blocks (bit k for the k-th) that still
// hold the bytes they held.
struct UnchangedSubBlocks {
    std::uint32_t block = 0;
    std::string md5_before;
    std::uint16_t sub_blocks = 0;
    bool operator==(const UnchangedSubBlocks&) const = default;
};

// What one read of a local file tells: its stamp as it was read, its MD5 and
// the MD5 of each of its 1 MiB blocks (the block-delta's master blocks; none
// for an empty file or one of 4 GiB or more), all lower-case hexadecimal;
// and, of each block whose MD5 is left to be learnt, what did not change.
struct KnownContent {
    FileStamp stamp;
    std::string md5;
    std::vector<std::string> block_md5s;
    std::vector<UnchangedSubBlocks> unchanged_sub_blocks;
};
inline constexpr std::uint64_t kContentBlockSize = 1'048'576;
inline constexpr std::uint64_t kContentSubBlockSize = 65'536;
inline constexpr std::uint64_t kContentBlocksSizeLimit = 4'294'967'296;

// The content of the file at the path, read once for its MD5 and its block
// MD5s together, and not read again while nothing can have changed it: the
// answer is kept with the file's stamp and serves while the file still has
// it. A read is trusted so only when the file's modification and change
// times are both older than the moment the read began (a write in the same
// clock tick might have left them as they were); by more than two seconds
// for a time of whole seconds, or on a file system not known to keep
// nanoseconds, which may round a later write down to before the read. A
// write through a shared mapping moves no time at all until the system
// writes it back: whoever must not miss one reads with `fresh_md5`. A block
// whose XXH3 matches that of the same block at the last read keeps its MD5,
// and while every block up to one does, the whole-file MD5 goes on from its
// state after that block at the last read (when the rule trusted that
// read), so a file saved again costs the MD5 stream from its first changed
// block on and the MD5 of its changed blocks. Errors: the texts of
// `md5_file_hex`.
base::Result<KnownContent> known_content(const std::filesystem::path& path);
// Its MD5 alone. The read leaves the MD5 of each block changed since the
// read before it to be learnt later (from the server's block list after a
// block upload, or by `known_content` from those blocks alone): a changed
// block differs from what the server held, so no block delta needs it.
base::Result<std::string> known_md5(const std::filesystem::path& path);
// The same read made now, whatever an earlier one found: for the last look
// at a file before it is called synced, which no stamp may stand in for, and
// for every other read of a working copy that must not trust the memo (a
// retry, a recovery, a conflict, an opening). What it finds serves later
// reads as `known_md5`'s would: a read that left the memo as it was would
// leave it describing bytes a write through a shared mapping replaced.
base::Result<std::string> fresh_md5(const std::filesystem::path& path);
// What an earlier read found, when the file still is as it was then; never
// reads the file. A block whose MD5 was left to be learnt has an empty one,
// which matches no block.
std::optional<KnownContent> remembered_content(const std::filesystem::path& path);
// The server's block MD5s of the content with that MD5, once it holds it:
// they fill the MD5s a read left to be learnt. Taken only when they agree
// with every block MD5 already known and there is one for each block.
void learn_block_md5s(std::string_view md5, std::span<const std::string> block_md5s);
// How many times `known_content` or `PendingMd5` has read a whole file, how
// many block MD5s `known_content` has computed, and how many blocks the
// whole-file MD5 of a read took from the read before it instead of hashing
// them, for tests and benchmarks.
std::uint64_t content_reads();
std::uint64_t block_md5s_computed();
std::uint64_t md5_blocks_resumed();

// What a writer of a whole new file learns of it from the bytes it writes,
// so that `known_content` need not read the file to know it: the fast hash
// of each block, taken from the bytes in file order as they are written.
class WrittenContent {
public:
    WrittenContent();
    ~WrittenContent();
    WrittenContent(const WrittenContent&) = delete;
    WrittenContent& operator=(const WrittenContent&) = delete;

    // The next bytes of the file, from its start.
    void add(std::span<const std::uint8_t> bytes);
    // Called once the last byte is written, while only the writer can reach
    // the file at `path`: the moment, which a later write by anyone else
    // cannot precede, and the file's stamp then.
    void finished(const std::filesystem::path& path);
    // The file, now at `path` (moved there, not written since), holds
    // content with that MD5 and those block MD5s. Remembered only when it is
    // still the file `finished` saw, with the change time the move gave it;
    // trusted as a whole only as a read would be: its times when finished
    // older than that moment, and its change time now older than this call.
    void remember_at(const std::filesystem::path& path, std::string md5, std::vector<std::string> block_md5s);

private:
    struct State;
    std::unique_ptr<State> state_;
};

namespace testing_hooks {
// Runs `action` in every read of a file's content once its bytes are read
// and before the look that tells whether the file stayed as it was; an empty
// action ends that.
void set_after_reading(std::function<void()> action);
}  // namespace testing_hooks

}  // namespace kestro_vadu::api::files

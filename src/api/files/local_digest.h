#pragma once
// What an upload knows of a local file's content without holding it: the
// file's stamp (identity, size, modification time) and its MD5, computed on
// a thread of its own so that hashing overlaps sending. A digest is the
// digest of what the file holds as long as the file's stamp has not changed
// since the digest began.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace kestro_vadu::api::files {

// A file as the file system describes it. Two equal stamps taken around a
// read mean nobody replaced, resized or wrote the file meanwhile (writes
// move the modification time, kept to the nanosecond).
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at the path; the system's error text on failure.
base::Result<FileStamp> file_stamp(const std::filesystem::path& path);

// The lower-case hexadecimal MD5 of a local file, computed on a thread of
// its own from the moment it is started. The digest describes the file as
// its stamp says, and only while the file still has that stamp.
class PendingMd5 {
public:
    // Takes the file's stamp, then starts hashing. Errors: the stamp's
    // ("Failed to read local file metadata: {}").
    static base::Result<std::shared_ptr<PendingMd5>> start(const std::filesystem::path& path);
    ~PendingMd5();
    PendingMd5(const PendingMd5&) = delete;
    PendingMd5& operator=(const PendingMd5&) = delete;

    const FileStamp& stamp() const { return stamp_; }
    // Waits for the digest; the texts of `md5_file_hex` on failure.
    base::Result<std::string> get();

private:
    struct State;
    PendingMd5(FileStamp stamp, std::shared_ptr<State> state);
    FileStamp stamp_;
    std::shared_ptr<State> state_;
};

}  // namespace kestro_vadu::api::files

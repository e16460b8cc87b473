#pragma once
// A block-upload body that is encoded while it is sent: the header and the
// plan are kept, and the new bytes of each AddBlock are read from the local
// file when their piece of the body goes out. Memory stays the same however
// many new bytes the plan carries, and a resumed upload sends its tail
// without building the part the server already holds.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "api/client.h"
#include "base/result.h"
#include "blockmode/builder.h"
#include "blockmode/matcher.h"

namespace kestro_vadu::blockmode {

class BlockBody {
public:
    // The body of an existing file, or of a new file in a folder, byte for
    // byte what `encode_block_upload` and `encode_new_file_upload` build. The
    // local file is opened here: "Cannot open file for upload request: {}".
    static base::Result<BlockBody> for_existing_file(std::uint32_t file_id, const Md5Bytes& md5, std::uint64_t size,
                                                     BlockPlan plan, const std::filesystem::path& local_path);
    static base::Result<BlockBody> for_new_file(std::uint32_t folder_id, std::string_view name, const Md5Bytes& md5,
                                                std::uint64_t size, BlockPlan plan,
                                                const std::filesystem::path& local_path);

    std::uint64_t size() const;
    const BlockPlan& plan() const;

    // The body's bytes from `from` on, in pieces of at most 64 KiB, with
    // progress reported as `bytes_body` does. A stream is sent once; each
    // call makes a new one. The new bytes are read as their piece is made:
    // "Seek failed: {}", "Read failed for AddBlock: {}" ("failed to fill whole
    // buffer" when the file ends first) then fail the stream.
    api::ChunkSource stream(std::uint64_t from = 0, std::optional<api::ProgressReporter> progress = {}) const;

    // The whole body in memory.
    base::Result<Bytes> bytes() const;

private:
    struct Data;
    explicit BlockBody(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    std::shared_ptr<const Data> data_;
};

}  // namespace kestro_vadu::blockmode

// The block-mode answers of the server (sync check, block hashes, sub-block
// signatures, block upload): a record or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "blockmode/api.h"
#include "blockmode/records.h"
#include "blockmode/signatures.h"

namespace bm = kestro_vadu::blockmode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)bm::parse_sync_check_response(body);
    (void)bm::parse_hashes_response(body);
    (void)bm::parse_sync_upload_response(body);
    (void)bm::multipart_boundary(body);
    if (auto sigs = bm::parse_sub_block_hashes_response(body)) {
        // Numbering the answered signatures stays within the asked blocks.
        const std::uint32_t blocks[] = {0, 7, 4095};
        bm::SubBlockIndex index;
        bm::add_sub_block_signatures(index, blocks, sigs->hashes);
        for (const auto& [weak, candidates] : index)
            for (const auto& c : candidates)
                if (c.sub_block / bm::kSubBlocksPerBlock != 0 && c.sub_block / bm::kSubBlocksPerBlock != 7 &&
                    c.sub_block / bm::kSubBlocksPerBlock != 4095)
                    __builtin_trap();
    }
    return 0;
}

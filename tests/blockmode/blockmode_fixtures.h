#pragma once
// Fixtures of the block-delta tests: reproducible file contents, the server's
// side of the protocol (its signatures, the index it hands out) and an
// independent decoder of the block-upload body that rebuilds the server's
// new version the way the server does.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "blockmode/builder.h"
#include "blockmode/signatures.h"

namespace kestro_vadu::blockmode::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, std::uint32_t seed);
void write_bytes(const std::filesystem::path& p, std::span<const std::uint8_t> data);
Bytes read_bytes(const std::filesystem::path& p);
std::string md5_text(std::span<const std::uint8_t> data);

// The server's index of the sub-blocks of the given blocks of its copy.
SubBlockIndex server_index(std::span<const std::uint8_t> server_copy, std::span<const std::uint32_t> blocks);

// The server's execution of a block-upload body for an existing file against
// its current copy: the new content, after checking its size and MD5.
base::Result<Bytes> apply_upload_body(std::span<const std::uint8_t> body, std::span<const std::uint8_t> server_copy);

// The master-block hashes of a content in memory.
std::vector<std::string> block_hashes_of(std::span<const std::uint8_t> data);

}  // namespace kestro_vadu::blockmode::testing

#pragma once
// MD5 of local files and of byte ranges, as lower-case hexadecimal text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.h"

namespace kestro_vadu::base {

// The file is read in 8,192-byte chunks and never loaded whole.
base::Result<std::string> md5_file_hex(const std::filesystem::path& path);
// The same for the whole file an open descriptor reads, from its first byte
// whatever the descriptor's position (which it leaves as it is).
base::Result<std::string> md5_fd_hex(int fd);

std::array<std::uint8_t, 16> md5_bytes(std::span<const std::uint8_t> data);
std::string md5_hex(std::span<const std::uint8_t> data);
std::string to_hex(std::span<const std::uint8_t> digest);

// An incremental digest for streamed data. A copy is the stream's state at
// that point, to go on from there: the digest of what was fed before, then
// of whatever each copy is fed after.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5& other);
    Md5& operator=(const Md5& other);
    void update(std::span<const std::uint8_t> data);
    void update(const char* data, std::size_t n);
    std::array<std::uint8_t, 16> finish();
    std::string finish_hex();

private:
    void* ctx_;
};

}  // namespace kestro_vadu::base

#pragma once
// Blocking file access shared by the block-delta code: an owned descriptor,
// reads that fill a buffer, writes and seeks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace kestro_vadu::blockmode::detail {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes now; returns the errno of a failed close, else 0.
    int close();

private:
    int fd_ = -1;
};

// Opens for reading; on failure the Fd is empty and errno tells why.
Fd open_read(const std::filesystem::path& path);

// Reads at offset until the buffer is full or the file ends. Returns the
// bytes read, or -1 with errno set.
long long pread_full(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

// Reads at the current position until the buffer is full or the file ends.
long long read_full(int fd, std::span<std::uint8_t> buf);

// Writes all bytes at the current position; false with errno set on failure.
bool write_all(int fd, std::span<const std::uint8_t> data);

// Moves the position to offset; false with errno set (EINVAL for an offset
// beyond what the system can address).
bool seek_to(int fd, std::uint64_t offset);

}  // namespace kestro_vadu::blockmode::detail

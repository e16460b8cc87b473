#pragma once
// A file written through a shared mapping, as some programs write: the
// first store into a page dates the file, later stores into a page already
// written move none of its times and raise no change notice until the
// system writes the page back (tens of seconds later, or at a sync).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace kestro_vadu::testing {

class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path.string());
        const off_t size = ::lseek(fd, 0, SEEK_END);
        size_ = static_cast<std::size_t>(size);
        void* p = size > 0 ? ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path.string());
        bytes_ = static_cast<char*>(p);
    }
    ~MappedFile() { ::munmap(bytes_, size_); }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Stores the bytes at the offset.
    void store(std::size_t offset, std::string_view bytes) {
        for (std::size_t i = 0; i < bytes.size() && offset + i < size_; ++i) bytes_[offset + i] = bytes[i];
    }
    // Stores into the page at the offset what it holds already: the page
    // counts as written from then on (and the file's times moved once).
    void touch(std::size_t offset) {
        volatile char* at = bytes_ + offset;
        *at = *at;
    }

private:
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kestro_vadu::testing

/*
 * Computes MD5 digests through OpenSSL's EVP interface, either in one call over a byte range or in
 * steps through an object that owns its EVP context. The file functions open a path, feed its
 * chunks to such an object and return lower-case hexadecimal text, or an Error carrying the
 * system's reason. Each text form goes through the same hexadecimal writer.
 */
#include "base/md5.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

namespace kestro_vadu::base {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}
Md5::~Md5() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
// The copy gets a context of its own, so that each destructor frees a different one.
Md5::Md5(const Md5& other) : ctx_(EVP_MD_CTX_new()) {
    EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_));
}
Md5& Md5::operator=(const Md5& other) {
    if (this != &other) EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<const EVP_MD_CTX*>(other.ctx_));
    return *this;
}

void Md5::update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
void Md5::update(const char* data, std::size_t n) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

// Finalising ends the stream: the context takes no further updates, so copy the object first when
// a digest is wanted midway.
std::array<std::uint8_t, 16> Md5::finish() {
    std::array<std::uint8_t, 16> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n);
    return out;
}

std::string Md5::finish_hex() {
    auto d = finish();
    return to_hex(d);
}

std::string to_hex(std::span<const std::uint8_t> digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(digest.size() * 2);
    for (auto b : digest) {
        // High half first: 0xAF gives "af".
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0xF]);
    }
    return s;
}

std::array<std::uint8_t, 16> md5_bytes(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 16> out{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

std::string md5_hex(std::span<const std::uint8_t> data) {
    auto d = md5_bytes(data);
    return to_hex(d);
}

base::Result<std::string> md5_file_hex(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error("Failed to open local file for hash: " + std::string(std::strerror(errno)));
    auto digest = md5_fd_hex(fd);
    ::close(fd);
    return digest;
}

base::Result<std::string> md5_fd_hex(int fd) {
    Md5 md5;
    char buf[8192];
    // The offset is counted here, and a short read simply advances it by the bytes received.
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any byte came, so the same offset is tried
            // again.
            if (errno == EINTR) continue;
            return base::Error("Failed to read local file for hash: " + std::string(std::strerror(errno)));
        }
        md5.update(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return md5.finish_hex();
}

}  // namespace kestro_vadu::base

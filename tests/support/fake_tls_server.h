#pragma once
// An HTTPS server on 127.0.0.1 (ephemeral port) whose certificate comes from
// a throwaway certificate authority made for it: clients that trust
// `ca_file()` reach it, others fail the TLS check. Every request gets the one
// raw HTTP answer it was given; requests are counted.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace kestro_vadu::testing {

class FakeTlsServer {
public:
    // `answer` is written as it is, e.g. "HTTP/1.1 302 Found\r\nLocation:
    // ...\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
    explicit FakeTlsServer(std::string answer);
    ~FakeTlsServer();
    FakeTlsServer(const FakeTlsServer&) = delete;
    FakeTlsServer& operator=(const FakeTlsServer&) = delete;

    std::string base_url() const;  // "https://127.0.0.1:PORT"
    const std::filesystem::path& ca_file() const { return ca_file_; }
    int requests() const { return requests_.load(); }

private:
    void serve();

    TempDir dir_;
    std::filesystem::path ca_file_;
    std::string answer_;
    void* ctx_ = nullptr;  // SSL_CTX*
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace kestro_vadu::testing

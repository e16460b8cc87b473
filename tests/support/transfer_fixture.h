#pragma once
// What the transfer tests share: a fake file server with a signed-in
// client, a throwaway folder for local copies, a clock whose sleeps are only
// recorded, a progress recorder and reproducible file contents.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "support/fake_clock.h"
#include "support/fake_credential_store.h"
#include "support/fake_file_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::testing {

// Bytes that look random and never repeat a 64 KiB window by accident.
inline std::string random_content(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t v = gen();
        std::memcpy(s.data() + i, &v, 4);
    }
    for (; i < n; ++i) s[i] = static_cast<char>(gen());
    return s;
}

// Every (sent, total) a transfer reported, in order.
class ProgressLog {
public:
    api::ProgressCallback callback() {
        return [this](std::uint64_t sent, std::uint64_t total) {
            std::lock_guard lk(mu_);
            calls_.emplace_back(sent, total);
        };
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls() const {
        std::lock_guard lk(mu_);
        return calls_;
    }
    std::pair<std::uint64_t, std::uint64_t> first() const { return calls().front(); }
    std::pair<std::uint64_t, std::uint64_t> last() const { return calls().back(); }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls_;
};

class TransferTest : public ::testing::Test {
protected:
    TransferTest() : api_(server_.base_url()) { api_.set_tokens(server_.access_token(), server_.refresh_token()); }

    std::filesystem::path local(const std::string& name) const { return dir_.path() / name; }
    std::filesystem::path write_local(const std::string& name, std::string_view content) const {
        auto p = local(name);
        write_file(p, content);
        return p;
    }
    // The leftovers of a transfer beside a local copy (hidden work files).
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    FakeCredentialStore keyring_;
    FakeFileServer server_;
    api::ApiClient api_;
    TempDir dir_;
    FakeClock clock_;
    LogCapture log_;
};

}  // namespace kestro_vadu::testing

// Transfer benchmark driver, run by bench/run-transfer.sh. Each mode is one
// process, so that the peak resident memory it prints belongs to that
// transfer alone:
//
//   serve STORAGE FILE             the fake file server with FILE as file "1"
//                                  (prints "port P id I token T", serves
//                                  until killed)
//   download URL TOKEN ID SIZE MD5 DEST [nomd5]
//   upload URL TOKEN ID PATH       whole upload: the PUT alone, then the
//                                  verified upload (MD5 before, checks after)
//   block-upload URL TOKEN ID NAME FOLDER PATH
//   mutate PATH REGIONS BYTES SEED [aligned]
//                                  overwrites REGIONS regions of BYTES bytes
//
// Every transfer mode prints "key value" lines: seconds, bytes, maxrss_kib.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/files/upload.h"
#include "base/md5.h"
#include "blockmode/api.h"
#include "support/fake_file_server.h"
#include "transfer/download.h"

namespace {

using namespace kestro_vadu;
using Clock = std::chrono::steady_clock;

long maxrss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

api::ApiClient client(const std::string& url, const std::string& token) {
    api::ApiClient c(url);
    c.set_tokens(token);
    return c;
}

int fail(const std::string& what) {
    std::cerr << "error " << what << "\n";
    return 1;
}

int serve(const std::string& storage, const std::string& file) {
    testing::FakeFileServer server("127.0.0.1", storage);
    server.set_lazy_hashing(true);
    std::string id = server.add_file_from("bench.bin", "1", file, "1");
    std::cout << "port " << server.port() << " id " << id << " token " << server.access_token() << std::endl;
    while (true) ::pause();
}

int download(char** a, int n) {
    auto api = client(a[0], a[1]);
    std::string id = a[2];
    std::uint64_t size = std::stoull(a[3]);
    std::string md5 = a[4];
    std::filesystem::path dest = a[5];
    bool check_md5 = !(n > 6 && std::string(a[6]) == "nomd5");
    auto t = Clock::now();
    auto done =
        transfer::download_file(api, id, dest, size, check_md5 ? std::optional<std::string_view>(md5) : std::nullopt);
    double s = seconds_since(t);
    if (!done) return fail(done.error().text);
    std::cout << "seconds " << s << "\nbytes " << size << "\nmaxrss_kib " << maxrss_kib() << "\n";
    return 0;
}

int upload(char** a) {
    auto api = client(a[0], a[1]);
    std::string id = a[2];
    std::filesystem::path path = a[3];
    auto t = Clock::now();
    auto put = api::files::api_put_file(api, "/file/" + id + "/upload", path);
    double put_s = seconds_since(t);
    if (!put || !put->is_success()) return fail(put ? std::to_string(put->status) : put.error().text);
    t = Clock::now();
    auto verified = api::files::upload_file(api, id, path);
    double verified_s = seconds_since(t);
    if (!verified) return fail(verified.error().text);
    std::cout << "put_seconds " << put_s << "\nverified_seconds " << verified_s << "\nbytes "
              << std::filesystem::file_size(path) << "\nmaxrss_kib " << maxrss_kib() << "\n";
    return 0;
}

// The steps of the block-mode upload, one by one, so that the body's make-up
// can be reported next to the bytes sent.
int block_upload(char** a) {
    auto api = client(a[0], a[1]);
    std::string id = a[2], name = a[3], folder = a[4];
    std::filesystem::path path = a[5];
    const std::string task = "9f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";
    auto t = Clock::now();
    std::uint64_t size = std::filesystem::file_size(path);
    auto local = blockmode::block_md5_list(path);
    auto md5_hex = base::md5_file_hex(path);
    if (!local || !md5_hex) return fail("hashing");
    auto md5 = blockmode::parse_md5_hex(*md5_hex);
    auto check = blockmode::sync_check(api, name, *md5_hex, folder, task, size);
    if (!check) return fail(check.error().text);
    auto* delta = std::get_if<blockmode::Delta>(&*check);
    if (!delta) return fail("sync check answered no delta");
    auto body = blockmode::plan_block_upload(api, delta->file_id, *local, delta->hashes, path, *md5, size);
    if (!body) return fail(body.error().text);

    // Walk the actions: 13 bytes each, AddBlock followed by its data.
    std::uint64_t actions = 0, added = 0;
    for (std::size_t pos = 29; pos + 13 <= body->size(); ++actions) {
        std::uint8_t tag = (*body)[pos];
        std::uint64_t len = 0;
        if (tag == 0)
            for (int i = 0; i < 4; ++i) len |= std::uint64_t{(*body)[pos + 9 + i]} << (8 * i);
        added += len;
        pos += 13 + len;
    }
    const std::uint64_t body_bytes = body->size();
    auto info = blockmode::upload_blocks(api, task, std::move(*body));
    double s = seconds_since(t);
    if (!info) return fail(info.error().text);
    std::cout << "seconds " << s << "\nbody_bytes " << body_bytes << "\nnew_bytes " << added << "\nactions " << actions
              << "\nmaxrss_kib " << maxrss_kib() << "\n";
    return 0;
}

int mutate(char** a, int n) {
    std::filesystem::path path = a[0];
    int regions = std::stoi(a[1]);
    std::uint64_t bytes = std::stoull(a[2]);
    std::mt19937_64 gen(std::stoull(a[3]));
    bool aligned = n > 4 && std::string(a[4]) == "aligned";
    std::uint64_t size = std::filesystem::file_size(path);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> data(bytes);
    std::uint64_t slot = size / static_cast<std::uint64_t>(regions);
    for (int r = 0; r < regions; ++r) {
        // One region per slot, so that regions never overlap.
        std::uint64_t at = r * slot + gen() % (slot - bytes);
        if (aligned) at -= at % 65'536;
        for (auto& c : data) c = static_cast<char>(gen());
        f.seekp(static_cast<std::streamoff>(at));
        f.write(data.data(), static_cast<std::streamsize>(bytes));
    }
    std::cout << "changed_bytes " << static_cast<std::uint64_t>(regions) * bytes << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage: see the top of bench/transfer.cpp");
    std::string mode = argv[1];
    char** a = argv + 2;
    int n = argc - 2;
    if (mode == "serve" && n >= 2) return serve(a[0], a[1]);
    if (mode == "download" && n >= 6) return download(a, n);
    if (mode == "upload" && n >= 4) return upload(a);
    if (mode == "block-upload" && n >= 6) return block_upload(a);
    if (mode == "mutate" && n >= 4) return mutate(a, n);
    return fail("unknown mode or missing arguments");
}

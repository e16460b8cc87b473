// An update manifest comes from a server: any bytes must give a manifest or
// an error text, never a crash, and what the check does next with a decoded
// one must hold up too. The installer's file name taken from it is one
// plain path component: joined to the updates folder it names a file
// directly inside that folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "updater/installer.h"
#include "updater/manifest.h"

namespace {

void check_file_name(std::string_view from) {
    namespace fs = std::filesystem;
    auto name = kestro_vadu::updater::installer_file_name(from);
    if (!name) return;
    if (name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        std::abort();
    const fs::path folder = "/data/updates";
    const fs::path target = folder / *name;
    if (target.parent_path() != folder || target.filename() != *name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace updater = kestro_vadu::updater;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // The name as any text, and as a manifest carries it.
    check_file_name(body);
    auto decoded = updater::decode_update_manifest(body);
    if (!decoded) return 0;
    auto manifest = updater::normalize_manifest(std::move(*decoded));
    if (!manifest) return 0;
    (void)updater::manifest_looks_like_product(*manifest);
    (void)updater::manifest_matches_platform(*manifest);
    check_file_name(manifest->name);
    (void)updater::quote_value(manifest->name);
    return 0;
}

// An update manifest comes from a server: any bytes must give a manifest or
// an error text, never a crash, and what the check does next with a decoded
// one must hold up too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/installer.h"
#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace updater = kestro_vadu::updater;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto decoded = updater::decode_update_manifest(body);
    if (!decoded) return 0;
    auto manifest = updater::normalize_manifest(std::move(*decoded));
    if (!manifest) return 0;
    (void)updater::manifest_looks_like_product(*manifest);
    (void)updater::manifest_matches_platform(*manifest);
    (void)updater::installer_file_name(manifest->name);
    (void)updater::quote_value(manifest->name);
    return 0;
}

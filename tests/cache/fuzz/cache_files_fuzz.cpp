// The data folder's own files as a damaged disk or another program may leave
// them: the session registry, settings.json and last_identity.json. Each
// reads as its content, its defaults or an error, never a crash; and what
// was read, written back, reads back the same, so that a start never loses
// or changes what it found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "cache/data_dir.h"
#include "cache/local_files.h"
#include "cache/registry.h"

namespace cache = kestro_vadu::cache;

namespace {

void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A data folder of the harness's own, away from the user's.
    const auto home = std::filesystem::temp_directory_path() / ("kv-fuzz-cache-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto parsed = cache::parse_registry(text)) {
        const cache::SessionRegistry registry = cache::rekey_session_registry(std::move(*parsed));
        std::lock_guard lk(cache::registry_lock());
        cache::persist_session_registry(registry);
        auto again = cache::load_session_registry();
        if (!again || *again != registry) std::abort();
    }
    const auto dir = cache::data_dir().value();
    write(dir / "settings.json", text);
    const cache::Settings settings = cache::load_settings();
    cache::save_settings(settings);
    if (cache::load_settings() != settings) std::abort();
    write(dir / "last_identity.json", text);
    if (auto identity = cache::load_identity()) {
        cache::save_identity(identity->platform_host, identity->login, identity->user_id);
        if (cache::load_identity() != identity) std::abort();
    }
    return 0;
}

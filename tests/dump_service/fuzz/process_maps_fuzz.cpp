// The crashed process's /proc/PID/maps as the dump service reads it. Every
// mapping read is a range that does not end below its start, and reading is
// stable: the mappings written back in the kernel's format read as the same
// mappings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "service/maps.h"

namespace ds = kestro_vadu::dump_service;

namespace {

bool same(const ds::Mapping& a, const ds::Mapping& b) {
    return a.start == b.start && a.end == b.end && a.offset == b.offset && a.inode == b.inode && a.perms == b.perms &&
           a.device == b.device && a.path == b.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto maps = ds::parse_maps(text);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    if (maps.size() > lines + 1) std::abort();

    std::string again;
    for (const auto& m : maps) {
        if (m.end < m.start) std::abort();
        if (m.perms.empty() || m.device.empty()) std::abort();
        again +=
            fmt::format("{:x}-{:x} {} {:08x} {} {} {}\n", m.start, m.end, m.perms, m.offset, m.device, m.inode, m.path);
    }
    const auto reread = ds::parse_maps(again);
    if (reread.size() != maps.size()) std::abort();
    for (std::size_t i = 0; i < maps.size(); ++i)
        if (!same(maps[i], reread[i])) std::abort();
    return 0;
}

#pragma once
// The memory map of a process as /proc/PID/maps lists it, and the loaded ELF
// modules it shows.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro_vadu::dump_service {

struct Mapping {
    std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
    std::string perms, device, path;
};

// Lines that do not parse are skipped, and so are numbers written otherwise
// than the kernel writes them (hex digits only) and ranges ending below
// their start.
std::vector<Mapping> parse_maps(std::string_view text);

// The mapping that holds the address, if any.
const Mapping* mapping_at(const std::vector<Mapping>& maps, std::uint64_t address);

struct Module {
    std::uint64_t base = 0, size = 0;
    std::string path;
    std::vector<std::uint8_t> build_id;
};

// Reads up to `size` bytes at an address of the process; the bytes read.
using MemoryReader = std::function<std::vector<std::uint8_t>(std::uint64_t address, std::size_t size)>;

// One module per file mapped from offset 0 whose first bytes in memory are
// an ELF header, spanning the following mappings of the same file; the GNU
// build id is read from the module's notes in memory.
std::vector<Module> find_modules(const std::vector<Mapping>& maps, const MemoryReader& read);

}  // namespace kestro_vadu::dump_service

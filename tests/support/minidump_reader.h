#pragma once
// A small minidump reader of the tests' own, written from the file format
// alone, to check what the dump service writes stream by stream.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestro_vadu::testing {

struct Minidump {
    struct Location {
        std::uint32_t size = 0, rva = 0;
    };
    struct Registers {
        std::uint32_t flags = 0;
        std::uint64_t rax = 0, rbx = 0, rsp = 0, rbp = 0, rip = 0;
        std::uint16_t cs = 0, ss = 0;
    };
    struct Thread {
        std::uint32_t tid = 0;
        std::uint64_t stack_start = 0;
        Location stack, context;
        Registers regs;
    };
    struct Module {
        std::uint64_t base = 0;
        std::uint32_t size = 0;
        std::string name;
        std::uint32_t cv_signature = 0;
        std::vector<std::uint8_t> build_id;
    };
    struct Range {
        std::uint64_t start = 0;
        Location data;
    };
    struct Exception {
        std::uint32_t tid = 0, code = 0, flags = 0;
        std::uint64_t address = 0;
        Location context;
        Registers regs;
    };
    struct System {
        std::uint16_t architecture = 0;
        std::uint32_t platform = 0;
        std::uint8_t processors = 0;
        std::string csd_version;
    };

    std::string error;  // empty when the file read well
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<std::uint32_t, Location>> streams;  // in directory order
    std::vector<Thread> threads;
    std::vector<Module> modules;
    std::vector<Range> memory;
    std::optional<Exception> exception;
    std::optional<System> system;

    // The raw bytes of the first stream of that type (empty when absent).
    std::string stream(std::uint32_t type) const;
    // Bytes at an address, from the memory list.
    std::optional<std::vector<std::uint8_t>> read(std::uint64_t address, std::size_t n) const;
    const Thread* thread(std::uint32_t tid) const;
};

Minidump read_minidump(const std::filesystem::path& file);

}  // namespace kestro_vadu::testing

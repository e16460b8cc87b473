#pragma once
// What of the captured process's environment stays out of its dump: the
// values of the agent's own variables (those named KESTRO_VADU_...), among
// them the configuration it is given as JSON, which may hold the support
// account's password. The names stay; the values are zeroed wherever the
// dump holds the process's environment block (the top of the main thread's
// stack).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kestro_vadu::dump_service {

struct AddressRange {
    std::uint64_t start = 0, end = 0;
    bool operator==(const AddressRange&) const = default;
};

// Where the environment block lies in the process, from its /proc/PID/stat
// line (env_start and env_end, fields 50 and 51); none when the line does
// not show them.
std::optional<AddressRange> environment_block(std::string_view stat_line);

// The ranges of the values of the agent's variables, from the block's bytes
// as read at `start` ("NAME=VALUE" entries, each ended by a NUL).
std::vector<AddressRange> agent_variable_values(std::uint64_t start, std::span<const std::uint8_t> block);

// Zeroes the bytes of `memory`, read at `address`, that fall in the ranges.
void blank_ranges(std::vector<std::uint8_t>& memory, std::uint64_t address, const std::vector<AddressRange>& ranges);

}  // namespace kestro_vadu::dump_service

/*
 * Works out which addresses of a process hold values of the agent's variables, and zeroes them in
 * copied memory. The steps chain on process addresses: the stat line gives the block, the block's
 * bytes give the value ranges, and blank_ranges maps those onto a copy read at some address. The
 * process itself is not read here; the caller passes the bytes in.
 */
#include "service/environment.h"

#include <algorithm>
#include <charconv>

namespace kestro_vadu::dump_service {
namespace {

constexpr std::string_view kAgentPrefix = "KESTRO_VADU_";

}  // namespace

std::optional<AddressRange> environment_block(std::string_view stat_line) {
    // The command name in parentheses may hold blanks and parentheses; the
    // fields after its last ")" are read from the third on.
    const auto close = stat_line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat_line.substr(close + 1);
    std::uint64_t values[2] = {};
    // Fields 3 to 51 must all be present, but only 50 and 51 are parsed, into values[0] and
    // values[1].
    for (int field = 3; field <= 51; ++field) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        if (end == 0) return std::nullopt;
        if (field >= 50) {
            const std::string_view text = rest.substr(0, end);
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), values[field - 50]);
            if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
        }
        rest.remove_prefix(end);
    }
    // A zero start, or an empty or reversed range, counts as no block.
    if (values[0] == 0 || values[1] <= values[0]) return std::nullopt;
    return AddressRange{values[0], values[1]};
}

std::vector<AddressRange> agent_variable_values(std::uint64_t start, std::span<const std::uint8_t> block) {
    std::vector<AddressRange> out;
    const std::string_view text(reinterpret_cast<const char*>(block.data()), block.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\0', at), text.size());
        const std::string_view entry = text.substr(at, end - at);
        const auto eq = entry.find('=');
        // Read at 1000, the entry KESTRO_VADU_A=xy gives the range 1014 to 1016, end excluded; an
        // empty value gives none.
        if (entry.starts_with(kAgentPrefix) && eq != std::string_view::npos && eq + 1 < entry.size())
            out.push_back({start + at + eq + 1, start + end});
        at = end + 1;
    }
    return out;
}

void blank_ranges(std::vector<std::uint8_t>& memory, std::uint64_t address, const std::vector<AddressRange>& ranges) {
    const std::uint64_t memory_end = address + memory.size();
    for (const auto& r : ranges) {
        // Clips to the copy: 16 bytes read at 1000 with a range of 1010 to 1030 have offsets 10 to
        // 15 zeroed.
        const std::uint64_t from = std::max(r.start, address), to = std::min(r.end, memory_end);
        if (from < to)
            std::fill(memory.begin() + static_cast<std::ptrdiff_t>(from - address),
                      memory.begin() + static_cast<std::ptrdiff_t>(to - address), std::uint8_t{0});
    }
}

}  // namespace kestro_vadu::dump_service

// What of the crashed process's environment a dump leaves out: the values
// of the agent's own variables, found through the process's stat line.
#include <gtest/gtest.h>

#include <string>

#include "service/environment.h"

namespace kestro_vadu::dump_service {
namespace {

// A stat line as the kernel writes it, the command name given, env_start
// and env_end (fields 50 and 51) set to the two addresses.
std::string stat_line(const std::string& name, const std::string& env_start, const std::string& env_end) {
    return "5176 (" + name +
           ") R 5174 5174 26441 0 -1 4194304 99 0 0 0 0 0 0 0 20 0 1 0 432730 3133440 363 18446744073709551615 "
           "94643388002304 94643388022185 140723614956352 0 0 0 0 0 0 0 0 0 17 6 0 0 0 0 0 94643388038192 "
           "94643388039808 94643972587520 140723614964157 140723614964177 " +
           env_start + " " + env_end + " 0\n";
}

TEST(DumpEnvironment, the_environment_block_is_found_in_the_stat_line) {
    struct Case {
        std::string line;
        std::optional<AddressRange> block;
    } cases[] = {
        {stat_line("kestro-vadu", "140723614964177", "140723614965739"),
         AddressRange{140723614964177u, 140723614965739u}},
        // A name holding blanks and parentheses shifts no field.
        {stat_line("a) (b c) 9", "4096", "8192"), AddressRange{4096u, 8192u}},
        {stat_line("x", "0", "0"), std::nullopt},  // not shown to this reader
        {stat_line("x", "8192", "4096"), std::nullopt},
        {stat_line("x", "12ab", "8192"), std::nullopt},
        {"5176 (x) R 5174 5174\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(environment_block(c.line), c.block);
    }
}

TEST(DumpEnvironment, only_the_values_of_the_agents_own_variables_are_blanked) {
    using namespace std::string_literals;
    const std::string block =
        "HOME=/home/u\0KESTRO_VADU_AGENT_CONFIG_JSON={\"support_password\":\"pw\"}\0"
        "KESTRO_VADU_EMPTY=\0KESTRO_VADUX=kept\0MY_KESTRO_VADU_X=kept\0"
        "KESTRO_VADU_AUTO_UPDATE_URL=https://u:p@updates.example"s;
    const std::uint64_t at = 0x7ffd0000;
    const auto ranges = agent_variable_values(at, {reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});

    // A stack read from a little below the block to its middle, and one
    // from its middle on: each blanks what it holds.
    const std::string expected = "HOME=/home/u\0KESTRO_VADU_AGENT_CONFIG_JSON="s + std::string(25, '\0') +
                                 "\0KESTRO_VADU_EMPTY=\0KESTRO_VADUX=kept\0MY_KESTRO_VADU_X=kept\0"
                                 "KESTRO_VADU_AUTO_UPDATE_URL="s +
                                 std::string(27, '\0');
    ASSERT_EQ(expected.size(), block.size());
    const std::size_t cut = block.find("KESTRO_VADU_AGENT_CONFIG_JSON=") + 40;
    std::vector<std::uint8_t> low(16, 'z'), high(block.begin() + static_cast<std::ptrdiff_t>(cut), block.end());
    low.insert(low.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(cut));
    blank_ranges(low, at - 16, ranges);
    blank_ranges(high, at + cut, ranges);
    EXPECT_EQ(std::string(low.begin(), low.end()), std::string(16, 'z') + expected.substr(0, cut));
    EXPECT_EQ(std::string(high.begin(), high.end()), expected.substr(cut));
}

}  // namespace
}  // namespace kestro_vadu::dump_service

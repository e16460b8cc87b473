#pragma once
// Runs a crashing program to its end and gathers what it left: its output,
// how it ended and the dumps in its folder.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kestro_vadu::testing {

struct CrashRun {
    std::string output;
    int exit_code = -1;   // when it exited
    int term_signal = 0;  // when a signal ended it
    std::vector<std::filesystem::path> dumps;
    // The value of a "key value" line of the output.
    std::string value(const std::string& key) const;
};

// Starts argv with the environment (plus the sanitizer options that leave
// fatal signals to the program), calls `while_running` with its pid once
// its output holds `ready` (when given), waits for its end (bounded) and
// lists the ".dmp" files of `dumps`.
CrashRun run_crashing(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::filesystem::path& dumps, const std::filesystem::path& output,
                      const std::string& ready = "", const std::function<void(pid_t)>& while_running = {},
                      std::chrono::seconds limit = std::chrono::seconds(60));

// The GNU build id of an ELF file as readelf prints it, in lower-case hex.
std::string build_id_of(const std::filesystem::path& elf);

std::string hex(const std::vector<std::uint8_t>& bytes);

// Runs lldb-16 in batch mode on the dump with the commands; its output.
std::string lldb_on(const std::filesystem::path& dump, const std::vector<std::string>& commands);

}  // namespace kestro_vadu::testing

#pragma once
// Starting a companion program.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestro_vadu::platform {

// Starts the program with the arguments; it inherits the standard streams,
// the environment and the current folder, and no other descriptor. Returns
// its process id, or the system's error text. Nobody waits for it here.
base::Result<int> start_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// This program's own executable file.
std::filesystem::path own_executable();

}  // namespace kestro_vadu::platform

#pragma once
// Whole-file reads of the files a report or crash-dump run sends: each is
// read into memory once, to be compressed or uploaded.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kestro_vadu::support_report {

// The file's bytes; the error's text is the system's reason.
base::Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kestro_vadu::support_report

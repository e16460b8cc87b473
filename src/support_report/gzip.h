#pragma once
// Compression of one file before it is uploaded to the support server.

#include <filesystem>

#include "base/result.h"

namespace kestro_vadu::support_report {

// Writes the gzip form of `source` to `target`: one member, deflated at
// level 6, whose header names no file and carries modification time 0 and
// operating system 255. The source is read whole first and never changed.
// The target is made anew, private to the user: an entry already there (a
// link included) is removed, never written through. Errors: "Cannot read
// {source}: {}", "Cannot create {target}: {}", "Compression write failed:
// {}", "Compression finish failed: {}"; after the last two the partly
// written target stays.
base::Result<void> gzip_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kestro_vadu::support_report

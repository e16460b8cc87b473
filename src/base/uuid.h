#pragma once
// Random identifiers for upload tasks.

#include <string>

namespace kestro_vadu::base {

// A fresh random UUID of version 4, as 36 lower-case hexadecimal characters
// with hyphens ("8-4-4-4-12").
std::string new_uuid_v4();

}  // namespace kestro_vadu::base

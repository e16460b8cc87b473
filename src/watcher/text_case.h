#pragma once
// Lower case with the full Unicode mapping, for comparing file names with
// window titles and change notices without regard to letter case.

#include <string>
#include <string_view>

namespace kestro_vadu::watcher {

// Invalid UTF-8 is replaced first.
std::string unicode_lower(std::string_view text);

}  // namespace kestro_vadu::watcher

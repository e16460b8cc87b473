#pragma once
// Lower case with the full Unicode mapping, for comparing file names with
// window titles and change notices without regard to letter case.

#include <string>
#include <string_view>

namespace kestro_vadu::watcher {

// Invalid UTF-8 is replaced first.
std::string unicode_lower(std::string_view text);

// Whether `text` holds `name` as a name of its own: not inside a longer
// name, so neither just after nor just before a letter, a digit or one of
// "_-.~" ("old_report.odt" and "report.odt.bak" do not hold "report.odt").
// Both valid UTF-8; compared byte for byte. An empty name is held by any
// text.
bool contains_as_name(std::string_view text, std::string_view name);

}  // namespace kestro_vadu::watcher

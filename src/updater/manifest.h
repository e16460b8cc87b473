#pragma once
// The update manifest: the document, published next to the installers, that
// names the newest installer of the agent with its version and MD5.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro_vadu::updater {

inline constexpr std::string_view kLogTarget = "kestro_vadu_lib::updater";

struct UpdateManifest {
    std::string version;
    std::string name;  // the installer's file name
    std::string md5;   // hexadecimal
    std::string url;   // where the installer is downloaded from
    std::string comment;
    bool operator==(const UpdateManifest&) const = default;
};

// The manifest of a whole response body: a JSON object with the keys
// version, name, md5, url (required) and comment (optional; other keys are
// skipped), or an array of those texts in that order (four or five). Every
// error text ends with " at line L column C".
base::Result<UpdateManifest> decode_update_manifest(std::string_view body);

// The form every later step works with: the five fields trimmed, md5 in
// lower case. Fails with "update manifest missing required fields" when
// version, name, md5 or url is blank.
base::Result<UpdateManifest> normalize_manifest(UpdateManifest manifest);

// Whether the manifest names this product: "vadu" in its name, else in its
// url, in any letter case.
bool manifest_looks_like_product(const UpdateManifest& manifest);

// Whether the installer suits this system: the trimmed name (the trimmed url
// when the name is blank) ends in ".run", in any letter case.
bool manifest_matches_platform(const UpdateManifest& manifest);

// A value as log lines and errors quote it: in double quotes, with quotes and
// backslashes preceded by a backslash and control characters escaped.
std::string quote_value(std::string_view text);

}  // namespace kestro_vadu::updater

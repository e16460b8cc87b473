/*
 * Turns the body of an update manifest into a checked record and answers questions about it.
 * Decoding settles only the shape of the JSON; normalising then trims the texts and refuses blank
 * required ones, so it belongs between decoding and whatever compares or uses the fields. The two
 * predicates only read the record, and quoting makes its values fit for a log line.
 */
#include "updater/manifest.h"

#include <array>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"

namespace kestro_vadu::updater {
namespace {

namespace json = base::json;

// The order is part of the format: the array form is read by position, and the size of this table
// is the limit decoding puts on that form.
const std::array<json::Field<UpdateManifest>, 5> kFields = {
    json::string_field<UpdateManifest>("version", json::Presence::Required, &UpdateManifest::version),
    json::string_field<UpdateManifest>("name", json::Presence::Required, &UpdateManifest::name),
    json::string_field<UpdateManifest>("md5", json::Presence::Required, &UpdateManifest::md5),
    json::string_field<UpdateManifest>("url", json::Presence::Required, &UpdateManifest::url),
    json::string_field<UpdateManifest>("comment", json::Presence::Default, &UpdateManifest::comment),
};

// Only the text is lowered, so the suffix must be passed in lower case: ".run" matches
// "Setup.RUN". The size test comes first because the subtraction would wrap on a shorter text.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && base::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

}  // namespace

base::Result<UpdateManifest> decode_update_manifest(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return doc.error();
    // The record has five fields: a sixth array element is left over, like
    // text after the document.
    if (doc->is_array() && doc->items.size() > kFields.size())
        return base::Error("trailing characters" + json::position_suffix(doc->items[kFields.size()].pos));
    return json::read_record<UpdateManifest>(*doc, "struct UpdateManifest", kFields, json::Source::Text);
}

base::Result<UpdateManifest> normalize_manifest(UpdateManifest m) {
    for (std::string* field : {&m.version, &m.name, &m.md5, &m.url, &m.comment})
        *field = std::string(base::trim(*field));
    m.md5 = base::ascii_lower(m.md5);
    // Tested after trimming, so a name of blanks counts as missing. The comment may stay empty.
    if (m.version.empty() || m.name.empty() || m.md5.empty() || m.url.empty())
        return base::Error("update manifest missing required fields");
    return m;
}

bool manifest_looks_like_product(const UpdateManifest& m) {
    return base::ascii_lower(m.name).find("vadu") != std::string::npos ||
           base::ascii_lower(m.url).find("vadu") != std::string::npos;
}

bool manifest_matches_platform(const UpdateManifest& m) {
    // Trims for itself, so the answer also holds for a manifest that was not normalised.
    std::string_view subject = base::trim(m.name);
    if (subject.empty()) subject = base::trim(m.url);
    // A self-contained installer program; anything behind the file name (a
    // query, another extension) does not pass.
    return !subject.empty() && ends_with_ci(subject, ".run");
}

std::string quote_value(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    // Control characters come second, so that what this step inserts for them is not escaped again
    // by the loop above.
    return '"' + base::log::escape_control_chars(out) + '"';
}

}  // namespace kestro_vadu::updater

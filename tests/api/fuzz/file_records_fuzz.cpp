// The server's file and folder records and the answers that carry them:
// every body gives a record or an error, never a crash or an exception. The
// two ways of reading a record agree: what the strict text reader takes
// (which refuses repeated fields) reads the same from a parsed document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/client.h"
#include "api/files/file_helpers.h"
#include "api/files/records.h"
#include "base/text.h"

namespace files = kestro_vadu::api::files;

namespace {

bool same(const files::FileInfo& a, const files::FileInfo& b) {
    return a.id == b.id && a.name == b.name && a.parent_id == b.parent_id && a.size == b.size && a.hash == b.hash &&
           a.modification == b.modification && a.guid == b.guid && a.can_write == b.can_write &&
           a.can_download == b.can_download && a.nb_versions == b.nb_versions && a.lock == b.lock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto from_text = files::parse_file_info_text(body);
    if (from_text) {
        const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
        if (doc.is_discarded()) std::abort();
        auto from_doc = files::read_file_info(doc);
        if (!from_doc || !same(*from_text, *from_doc)) std::abort();
    }
    (void)files::parse_file_info(body);
    (void)files::parse_folder_info_text(body);
    // Bodies reach the summary as text; its cut never splits a character.
    if (kestro_vadu::base::is_valid_utf8(body) && !kestro_vadu::base::is_valid_utf8(files::error_summary(body)))
        std::abort();
    (void)files::status_from_error(body);
    (void)kestro_vadu::api::parse_token_response(body);
    (void)kestro_vadu::api::redact_token_values(body);
    return 0;
}

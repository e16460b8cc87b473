// The server's file and folder records and the answers that carry them:
// every body gives a record or an error, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/files/file_helpers.h"
#include "api/files/records.h"
#include "api/client.h"

namespace files = kestro_vadu::api::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)files::parse_file_info_text(body);
    (void)files::parse_folder_info_text(body);
    (void)files::parse_file_info(body);
    (void)files::error_summary(body);
    (void)files::status_from_error(body);
    (void)kestro_vadu::api::parse_token_response(body);
    (void)kestro_vadu::api::redact_token_values(body);
    return 0;
}

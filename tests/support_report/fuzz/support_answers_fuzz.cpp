// Every answer body of the support server goes through these readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support_report/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)kestro_vadu::support_report::read_folder_response(body);
    if (auto account = kestro_vadu::support_report::read_account_info(body))
        (void)kestro_vadu::support_report::support_root_folder_id(*account);
    (void)kestro_vadu::support_report::support_token_from_text(body);
    return 0;
}

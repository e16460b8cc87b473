// The relay's and the platform's answers during pairing and account
// look-ups, and the redaction of token endpoint answers: a record or
// nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/client.h"
#include "pairing/client_registry.h"
#include "pairing/pairing.h"

namespace pairing = kestro_vadu::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)pairing::parse_payload(body);
    (void)pairing::relay_error_message(body);
    (void)pairing::parse_account_info(body);
    (void)pairing::mask_secret(body);
    (void)kestro_vadu::api::parse_token_response(body);
    (void)pairing::redact_token_values(body);
    return 0;
}

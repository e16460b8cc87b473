// The credential store's entry as another program or an older agent may
// have left it: any text reads as accounts or as none, never a crash; and
// the accounts read, written back in the array form, read back the same,
// so that a load and the save after it never lose or change an account.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "secure_storage/credentials.h"

namespace ss = kestro_vadu::secure_storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view blob(reinterpret_cast<const char*>(data), size);
    const ss::DecodedBlob decoded = ss::decode_credentials_blob(blob);
    if (decoded.accounts.empty() && decoded.single_object) std::abort();
    const std::string stored = ss::encode_credentials_blob(decoded.accounts);
    const ss::DecodedBlob again = ss::decode_credentials_blob(stored);
    if (again.single_object || again.accounts != decoded.accounts) std::abort();
    return 0;
}

/*
 * Guards what goes into a credential entry and passes each operation on to the backend that the
 * entry shares. Entries are built through open, which insists on a backend and two non-empty
 * names, so the later calls use them without checking again. Writing alone has a further gate, the
 * length limit, and a refused secret never reaches the backend.
 */
#include "platform/credential_store.h"

namespace kestro_vadu::platform {
namespace {

// UTF-16 code units of a UTF-8 text: one per character, two for characters
// beyond U+FFFF (four-byte sequences); a stray byte counts as one character.
std::size_t utf16_units(std::string_view s) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        bool ok = i + len <= s.size();
        // Each byte after the lead must look like 10xxxxxx. A broken or cut-off sequence falls
        // back to length 1, so the scan resumes at the very next byte.
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (!ok) len = 1;
        // For "aé😀" the sequences of 1, 2 and 4 bytes add 1 + 1 + 2 = 4 units.
        units += ok && len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

}  // namespace

CredentialResult<CredentialEntry> CredentialEntry::open(std::shared_ptr<CredentialBackend> backend, std::string service,
                                                        std::string user) {
    if (!backend) return CredentialError::failure("no credential store available");
    if (service.empty() || user.empty())
        return CredentialError::failure("invalid entry: the service and the user must not be empty");
    return CredentialEntry(std::move(backend), std::move(service), std::move(user));
}

CredentialResult<std::string> CredentialEntry::read() const {
    return backend_->read(service_, user_);
}

std::optional<CredentialError> CredentialEntry::write(std::string_view secret) const {
    std::size_t units = utf16_units(secret);
    // Exactly 1280 units still pass, for instance 640 four-byte characters.
    if (units > kMaxSecretUtf16Units)
        return CredentialError::failure("the secret is " + std::to_string(units) + " UTF-16 code units long; at most " +
                                        std::to_string(kMaxSecretUtf16Units) + " fit in an entry");
    return backend_->write(service_, user_, secret);
}

std::optional<CredentialError> CredentialEntry::remove() const {
    return backend_->remove(service_, user_);
}

}  // namespace kestro_vadu::platform

#pragma once
// The paired accounts, kept with their tokens in one entry of the user's
// credential store (service "Kestro Vadu", user "credentials") as a compact
// JSON array. Every operation reads the entry afresh; every change writes
// the whole list back. No account means no entry at all.
//
// Each changing operation holds one process-wide lock for its read and its
// write, so concurrent changes (a pairing, token refreshes of several
// accounts, an account-information update, a sign-out) never lose one
// another's writes. A caller that reads, changes and writes in several steps
// holds `credentials_lock()` around them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "platform/credential_store.h"

namespace kestro_vadu::secure_storage {

inline constexpr std::string_view kService = "Kestro Vadu";
inline constexpr std::string_view kLegacyService = "Lumandra Vadu";
inline constexpr std::string_view kUser = "credentials";

// One paired account as stored.
struct Credentials {
    std::string platform;  // the platform's base URL, no trailing "/"
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> login;
    std::optional<std::string> user_id;
    std::uint64_t created_at = 0;  // Unix seconds; 0 when unknown

    bool operator==(const Credentials&) const = default;
};

// Errors of the operations read "keyring error: {}" or
// "serialization error: {}".
base::Error keyring_error(std::string_view detail);
base::Error serialization_error(std::string_view detail);

// The credential store the operations use: the system's unless a test put
// another in place. Returns the previous one.
std::shared_ptr<platform::CredentialBackend> set_credential_backend(
    std::shared_ptr<platform::CredentialBackend> backend);
std::shared_ptr<platform::CredentialBackend> credential_backend();

// The lock every read-modify-write of the list holds (re-entrant, so the
// operations below can run while a caller holds it).
std::unique_lock<std::recursive_mutex> credentials_lock();

// A new account: no login or user id, created now.
Credentials new_credentials(std::string platform, std::string access_token, std::optional<std::string> refresh_token,
                            const base::Clock& clock = base::system_clock());

struct DecodedBlob {
    std::vector<Credentials> accounts;
    bool single_object = false;  // the older form holding one account
};
// An array of accounts, else one account object (whose missing `created_at`
// becomes now); anything else reads as no accounts, with a warning.
DecodedBlob decode_credentials_blob(std::string_view blob, const base::Clock& clock = base::system_clock());
// The compact JSON array, every key of every account in order.
std::string encode_credentials_blob(const std::vector<Credentials>& accounts);

// Every stored account in stored order; moves the accounts of the previous
// service over when the current entry is missing.
base::Result<std::vector<Credentials>> load_all_credentials(const base::Clock& clock = base::system_clock());
// Writes the whole list; an empty list deletes the entry.
base::Result<void> save_all_credentials(const std::vector<Credentials>& accounts);
// The first account whose platform key is that of the URL.
base::Result<std::optional<Credentials>> load_credentials_for(std::string_view platform_url,
                                                              const base::Clock& clock = base::system_clock());
// Replaces the account with the same platform key (which moves to the end)
// or adds it.
base::Result<void> save_credentials(Credentials account, const base::Clock& clock = base::system_clock());
// True when an account of that platform was updated; the stored refresh
// token stays when none is given.
base::Result<bool> update_stored_tokens(std::string_view platform_url, std::string_view access_token,
                                        const std::optional<std::string>& refresh_token);
base::Result<void> remove_credentials(std::string_view platform_url);
// False also when the store cannot be read.
bool has_paired_accounts();
// Deletes the previous service's entry; failures are only logged.
void remove_legacy_keyring_entries();

}  // namespace kestro_vadu::secure_storage

/*
 * Stores the paired accounts as one JSON text and turns every change into the same three steps:
 * load the whole list, alter it in memory, write the whole list back. Reads pass through
 * `decode_credentials_blob`, which accepts two forms; writes pass through `save_all_credentials`,
 * which also clears the previous service's entry. Loading can itself write, when it finds the
 * older form or accounts under the previous service. Two locks are in play: a plain mutex around
 * the backend pointer, and a recursive one around the list, which lets the operations call each
 * other. Accounts are matched by what `platform_host_of` makes of their URL, not by the URL text.
 */
#include "secure_storage/credentials.h"

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/log.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::secure_storage {
namespace {

constexpr std::string_view kLogTarget = "kestro_vadu_lib::secure_storage";

std::mutex& backend_mu() {
    static std::mutex mu;
    return mu;
}
// Hands out a reference to the shared slot, so `backend_mu()` must be held for as long as the
// reference is used.
std::shared_ptr<platform::CredentialBackend>& backend_slot() {
    static std::shared_ptr<platform::CredentialBackend> slot;
    return slot;
}

platform::CredentialResult<platform::CredentialEntry> open_entry(std::string_view service) {
    return platform::CredentialEntry::open(credential_backend(), std::string(service), std::string(kUser));
}

// The key names must match those `to_json` writes, or stored accounts would no longer read back.
const std::vector<base::json::Field<Credentials>>& credential_fields() {
    using namespace base::json;
    static const std::vector<Field<Credentials>> fields = {
        string_field<Credentials>("platform", Presence::Required, &Credentials::platform),
        string_field<Credentials>("access_token", Presence::Required, &Credentials::access_token),
        optional_string_field<Credentials>("refresh_token", &Credentials::refresh_token),
        optional_string_field<Credentials>("login", &Credentials::login),
        optional_string_field<Credentials>("user_id", &Credentials::user_id),
        u64_field<Credentials>("created_at", Presence::Default, &Credentials::created_at),
    };
    return fields;
}

// All or nothing: if the second of three items is refused, the caller gets that item's error and
// not the other two accounts.
base::Result<std::vector<Credentials>> read_list(const base::json::Value& doc) {
    if (!doc.is_array())
        return base::Error("invalid type: " + base::json::describe(doc) + ", expected a sequence" +
                           base::json::position_suffix(doc.end));
    std::vector<Credentials> out;
    for (const auto& item : doc.items) {
        auto c = base::json::read_record<Credentials>(item, "struct Credentials", credential_fields(),
                                                      base::json::Source::Text);
        if (!c) return c.error();
        out.push_back(std::move(*c));
    }
    return out;
}

nlohmann::ordered_json to_json(const Credentials& c) {
    nlohmann::ordered_json j;
    // An absent value becomes JSON null and its key is still written, so an account without a
    // login carries "login":null.
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    j["platform"] = c.platform;
    j["access_token"] = c.access_token;
    j["refresh_token"] = opt(c.refresh_token);
    j["login"] = opt(c.login);
    j["user_id"] = opt(c.user_id);
    j["created_at"] = c.created_at;
    return j;
}

}  // namespace

base::Error keyring_error(std::string_view detail) {
    return base::Error("keyring error: " + std::string(detail));
}

base::Error serialization_error(std::string_view detail) {
    return base::Error("serialization error: " + std::string(detail));
}

// Passing null empties the slot, and the next `credential_backend()` then creates the system
// backend. The returned pointer is null when no backend had been set or used before.
std::shared_ptr<platform::CredentialBackend> set_credential_backend(
    std::shared_ptr<platform::CredentialBackend> backend) {
    std::lock_guard lk(backend_mu());
    auto previous = std::move(backend_slot());
    backend_slot() = std::move(backend);
    return previous;
}

std::shared_ptr<platform::CredentialBackend> credential_backend() {
    std::lock_guard lk(backend_mu());
    // Created on first use and under the lock, so two threads that arrive together share one
    // backend.
    if (!backend_slot()) backend_slot() = platform::make_system_credential_backend();
    return backend_slot();
}

// The caller must keep the returned lock in a named variable; a discarded one unlocks at once. It
// has to be recursive because `save_credentials`, for example, holds it while the load and the
// save take it again.
std::unique_lock<std::recursive_mutex> credentials_lock() {
    static std::recursive_mutex mu;
    return std::unique_lock(mu);
}

Credentials new_credentials(std::string platform, std::string access_token, std::optional<std::string> refresh_token,
                            const base::Clock& clock) {
    Credentials c;
    c.platform = std::move(platform);
    c.access_token = std::move(access_token);
    c.refresh_token = std::move(refresh_token);
    c.created_at = base::unix_seconds(clock.now());
    return c;
}

DecodedBlob decode_credentials_blob(std::string_view blob, const base::Clock& clock) {
    auto doc = base::json::parse(blob);
    if (!doc) {
        base::log::warn(kLogTarget, "[STORAGE] Ignoring keyring blob that failed to deserialize: {}", doc.error().text);
        return {};
    }
    auto list = read_list(*doc);
    // An empty array ends here too, as no accounts and without a warning. Accounts in an array
    // keep a `created_at` of 0; only the single form below has it filled in.
    if (list) return DecodedBlob{std::move(*list), false};
    auto single =
        base::json::read_record<Credentials>(*doc, "struct Credentials", credential_fields(), base::json::Source::Text);
    if (single) {
        if (single->created_at == 0) single->created_at = base::unix_seconds(clock.now());
        return DecodedBlob{{std::move(*single)}, true};
    }
    // Neither form: an object is named by what kept it from being an account.
    base::log::warn(kLogTarget, "[STORAGE] Ignoring keyring blob that failed to deserialize: {}",
                    doc->is_object() ? single.error().text : list.error().text);
    // To the caller this looks the same as an empty array: no accounts, and no error.
    return {};
}

std::string encode_credentials_blob(const std::vector<Credentials>& accounts) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& c : accounts) arr.push_back(to_json(c));
    // `dump` throws when a string is not valid UTF-8; `save_all_credentials` turns that into a
    // serialization error.
    return arr.dump();
}

base::Result<std::vector<Credentials>> load_all_credentials(const base::Clock& clock) {
    auto lock = credentials_lock();
    auto entry = open_entry(kService);
    if (auto* e = std::get_if<platform::CredentialError>(&entry)) return keyring_error(e->text);
    auto& current = std::get<platform::CredentialEntry>(entry);

    auto blob = current.read();
    if (auto* text = std::get_if<std::string>(&blob)) {
        DecodedBlob decoded = decode_credentials_blob(*text, clock);
        // The older single-object form is stored as an array from now on; a
        // failure here changes nothing for this load.
        if (decoded.single_object) (void)save_all_credentials(decoded.accounts);
        return std::move(decoded.accounts);
    }
    const auto& err = std::get<platform::CredentialError>(blob);
    // Only a missing entry leads on to the previous service. Any other failure is returned, so
    // that old accounts never stand in for current ones that could not be read.
    if (!err.no_entry) return keyring_error(err.text);

    // No current entry: move the accounts of the previous service over.
    auto legacy = open_entry(kLegacyService);
    auto* legacy_entry = std::get_if<platform::CredentialEntry>(&legacy);
    if (!legacy_entry) return std::vector<Credentials>{};
    auto legacy_blob = legacy_entry->read();
    auto* legacy_text = std::get_if<std::string>(&legacy_blob);
    if (!legacy_text) return std::vector<Credentials>{};
    DecodedBlob decoded = decode_credentials_blob(*legacy_text, clock);
    // This check must come before the save: saving an empty list deletes the entries of both
    // services, and with them a legacy blob that merely failed to decode.
    if (decoded.accounts.empty()) return std::vector<Credentials>{};
    // A successful save also removes the legacy entry. If the write fails, that entry is still
    // there, so the next load tries the move again.
    auto saved = save_all_credentials(decoded.accounts);
    if (saved)
        base::log::info(kLogTarget, "[STORAGE] Migrated {} paired account(s) from keyring service '{}' to '{}'",
                        decoded.accounts.size(), kLegacyService, kService);
    else
        base::log::warn(kLogTarget,
                        "[STORAGE] Could not migrate keyring service '{}' to '{}' ({}); using the old entry this run",
                        kLegacyService, kService, saved.error().text);
    return std::move(decoded.accounts);
}

base::Result<void> save_all_credentials(const std::vector<Credentials>& accounts) {
    auto lock = credentials_lock();
    if (!accounts.empty()) {
        std::string blob;
        try {
            blob = encode_credentials_blob(accounts);
        } catch (const nlohmann::json::exception& e) {
            return serialization_error(e.what());
        }
        auto entry = open_entry(kService);
        if (auto* e = std::get_if<platform::CredentialError>(&entry)) return keyring_error(e->text);
        if (auto err = std::get<platform::CredentialEntry>(entry).write(blob)) return keyring_error(err->text);
        // Only after the write succeeded; before it, a failed write could leave the accounts
        // stored nowhere.
        remove_legacy_keyring_entries();
        return {};
    }
    auto entry = open_entry(kService);
    if (auto* e = std::get_if<platform::CredentialError>(&entry)) return keyring_error(e->text);
    auto err = std::get<platform::CredentialEntry>(entry).remove();
    // Runs before the outcome of the removal is looked at. If the legacy entry survived, the next
    // load would find no current entry and bring the removed accounts back.
    remove_legacy_keyring_entries();
    // An entry that was already missing counts as success, so saving an empty list twice is fine.
    if (err && !err->no_entry) return keyring_error(err->text);
    return {};
}

base::Result<std::optional<Credentials>> load_credentials_for(std::string_view platform_url, const base::Clock& clock) {
    auto list = load_all_credentials(clock);
    if (!list) return list.error();
    std::string key = platform_host_of(platform_url);
    for (auto& c : *list)
        if (platform_host_of(c.platform) == key) return std::optional<Credentials>(std::move(c));
    return std::optional<Credentials>();
}

base::Result<void> save_credentials(Credentials account, const base::Clock& clock) {
    auto lock = credentials_lock();
    auto list = load_all_credentials(clock);
    // A failed load stops here; going on would replace the stored list with this one account.
    if (!list) return list.error();
    std::string key = platform_host_of(account.platform);
    // With A, B and C stored, saving a new B leaves A and C here and ends as A, C, B.
    std::erase_if(*list, [&](const Credentials& c) { return platform_host_of(c.platform) == key; });
    if (account.created_at == 0) account.created_at = base::unix_seconds(clock.now());
    list->push_back(std::move(account));
    return save_all_credentials(*list);
}

// Changes the first matching account in place, so its position, login, user id and creation time
// stay. Without a match it returns false and writes nothing.
base::Result<bool> update_stored_tokens(std::string_view platform_url, std::string_view access_token,
                                        const std::optional<std::string>& refresh_token) {
    auto lock = credentials_lock();
    auto list = load_all_credentials();
    if (!list) return list.error();
    std::string key = platform_host_of(platform_url);
    for (auto& c : *list) {
        if (platform_host_of(c.platform) != key) continue;
        c.access_token = std::string(access_token);
        if (refresh_token) c.refresh_token = refresh_token;
        auto saved = save_all_credentials(*list);
        if (!saved) return saved.error();
        return true;
    }
    return false;
}

base::Result<void> remove_credentials(std::string_view platform_url) {
    auto lock = credentials_lock();
    auto list = load_all_credentials();
    if (!list) return list.error();
    std::string key = platform_host_of(platform_url);
    auto removed = std::erase_if(*list, [&](const Credentials& c) { return platform_host_of(c.platform) == key; });
    // No match is a success that leaves the store unwritten. When the last account goes, the empty
    // list passed on deletes the entry itself.
    if (removed == 0) return {};
    return save_all_credentials(*list);
}

// Does a full load, so this query can also rewrite the older form or move accounts from the
// previous service.
bool has_paired_accounts() {
    auto list = load_all_credentials();
    return list && !list->empty();
}

void remove_legacy_keyring_entries() {
    auto entry = open_entry(kLegacyService);
    auto* legacy = std::get_if<platform::CredentialEntry>(&entry);
    if (!legacy) return;
    auto err = legacy->remove();
    if (!err) {
        base::log::info(kLogTarget, "[STORAGE] Removed legacy keyring entry '{}'", kLegacyService);
        return;
    }
    // The usual case once the entry is gone, since every successful save comes through here; it
    // passes without a log line.
    if (err->no_entry) return;
    base::log::warn(kLogTarget, "[STORAGE] Could not remove legacy keyring entry '{}': {}", kLegacyService, err->text);
}

}  // namespace kestro_vadu::secure_storage

#pragma once
// The per-user credential store: one secret text per (service, user) entry.
// On Linux it is the Secret Service (gnome-keyring, KWallet) reached over
// the session bus; tests use an in-memory backend.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestro_vadu::platform {

// The longest secret an entry may hold, in UTF-16 code units (the limit of
// the Windows credential blob, kept on every system so that the stored data
// stays portable).
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

struct CredentialError {
    // Reading or deleting an entry that does not exist.
    bool no_entry = false;
    std::string text;

    static CredentialError missing() { return CredentialError{true, "no matching entry found in secure storage"}; }
    static CredentialError failure(std::string t) { return CredentialError{false, std::move(t)}; }
};

template <class T>
using CredentialResult = std::variant<T, CredentialError>;

// What a system's credential store does; implementations are thread-safe.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    // The secret, or the no-entry error when nothing is stored.
    virtual CredentialResult<std::string> read(std::string_view service, std::string_view user) = 0;
    // Creates or replaces the entry.
    virtual std::optional<CredentialError> write(std::string_view service, std::string_view user,
                                                 std::string_view secret) = 0;
    // The no-entry error when nothing was stored.
    virtual std::optional<CredentialError> remove(std::string_view service, std::string_view user) = 0;
};

// One entry, as the agent uses it.
class CredentialEntry {
public:
    // Fails for an empty service or user.
    static CredentialResult<CredentialEntry> open(std::shared_ptr<CredentialBackend> backend, std::string service,
                                                  std::string user);

    CredentialResult<std::string> read() const;
    // Refuses, before anything is written, a text longer than
    // kMaxSecretUtf16Units UTF-16 code units.
    std::optional<CredentialError> write(std::string_view secret) const;
    std::optional<CredentialError> remove() const;

    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

private:
    CredentialEntry(std::shared_ptr<CredentialBackend> b, std::string s, std::string u)
        : backend_(std::move(b)), service_(std::move(s)), user_(std::move(u)) {}
    std::shared_ptr<CredentialBackend> backend_;
    std::string service_;
    std::string user_;
};

// The system's credential store (the Secret Service over the session bus).
// Its errors say in plain words when no Secret Service can be reached or the
// keyring is locked; it never falls back to a file.
std::shared_ptr<CredentialBackend> make_system_credential_backend();

}  // namespace kestro_vadu::platform

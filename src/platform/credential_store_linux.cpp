// The credential store over the Secret Service (libsecret). Each entry is one
// item of the default collection, found by its service and user attributes
// and labelled "{user}.{service}".
//
// libsecret answers a lookup in a locked collection with "nothing found",
// which would make a locked keyring look like an empty one: every operation
// checks the default collection's locked state first and refuses to go on,
// so that a locked keyring never reads as "no accounts" and never gets a
// prompt the agent cannot answer.

#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.h"

namespace kestro_vadu::platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "fr.lumandra.vadu.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

struct GErrorBox {
    GError* e = nullptr;
    ~GErrorBox() {
        if (e) g_error_free(e);
    }
    std::string text() const { return e && e->message ? e->message : "unknown error"; }
};

template <class T>
struct GObjectBox {
    T* p = nullptr;
    ~GObjectBox() {
        if (p) g_object_unref(p);
    }
};

CredentialError unreachable(const GErrorBox& err) {
    return CredentialError::failure("no Secret Service can be reached on the session bus (" + err.text() + ")");
}

// Connects to the Secret Service and checks that the default collection is
// there and unlocked.
std::optional<CredentialError> check_usable() {
    GErrorBox err;
    GObjectBox<SecretService> service{secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.e)};
    if (!service.p) return unreachable(err);
    GObjectBox<SecretCollection> collection{secret_collection_for_alias_sync(service.p, SECRET_COLLECTION_DEFAULT,
                                                                             SECRET_COLLECTION_NONE, nullptr, &err.e)};
    if (err.e)
        return CredentialError::failure("the Secret Service failed to open its default keyring (" + err.text() + ")");
    if (!collection.p)
        return CredentialError::failure("the Secret Service has no default keyring to keep the accounts in");
    if (secret_collection_get_locked(collection.p))
        return CredentialError::failure(
            "the keyring is locked; unlock it (for instance by logging in again) and retry");
    return std::nullopt;
}

class SecretServiceBackend final : public CredentialBackend {
public:
    CredentialResult<std::string> read(std::string_view service, std::string_view user) override {
        if (auto problem = check_usable()) return *problem;
        std::string s(service), u(user);
        GErrorBox err;
        gchar* secret =
            secret_password_lookup_sync(schema(), nullptr, &err.e, "service", s.c_str(), "user", u.c_str(), nullptr);
        if (err.e) return CredentialError::failure("the Secret Service failed to read the entry (" + err.text() + ")");
        if (!secret) return CredentialError::missing();
        std::string out(secret);
        secret_password_free(secret);
        return out;
    }

    std::optional<CredentialError> write(std::string_view service, std::string_view user,
                                         std::string_view secret) override {
        if (auto problem = check_usable()) return problem;
        std::string s(service), u(user), text(secret);
        std::string label = u + "." + s;
        GErrorBox err;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                 nullptr, &err.e, "service", s.c_str(), "user", u.c_str(), nullptr);
        if (!ok || err.e)
            return CredentialError::failure("the Secret Service failed to store the entry (" + err.text() + ")");
        return std::nullopt;
    }

    std::optional<CredentialError> remove(std::string_view service, std::string_view user) override {
        if (auto problem = check_usable()) return problem;
        std::string s(service), u(user);
        GErrorBox err;
        gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &err.e, "service", s.c_str(), "user", u.c_str(), nullptr);
        if (err.e)
            return CredentialError::failure("the Secret Service failed to delete the entry (" + err.text() + ")");
        if (!removed) return CredentialError::missing();
        return std::nullopt;
    }
};

}  // namespace

std::shared_ptr<CredentialBackend> make_system_credential_backend() {
    return std::make_shared<SecretServiceBackend>();
}

}  // namespace kestro_vadu::platform

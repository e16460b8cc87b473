/*
 * Keeps secrets in a map and swaps that map in as the process's credential backend for as long as
 * a FakeCredentialStore lives. Reads, writes and removes each count the call, then report a
 * switched-on failure if there is one, and only then touch the map. Tests reach the same map
 * through get and put, which skip counters, failures and latency. One mutex guards all of this
 * state.
 */
#pragma once
// An in-memory credential store for unit tests, put in place of the system's
// for the life of the object. Failures can be switched on per operation.

#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.h"
#include "secure_storage/credentials.h"

namespace kestro_vadu::testing {

class MemoryCredentialBackend final : public platform::CredentialBackend {
public:
    platform::CredentialResult<std::string> read(std::string_view service, std::string_view user) override {
        // Waits before taking the lock, so that slow calls from several threads overlap instead of
        // queueing.
        pause();
        std::lock_guard lk(mu_);
        // Counted before the failure check, so failed attempts are included in reads().
        ++reads_;
        if (read_error_) return platform::CredentialError::failure(*read_error_);
        auto it = entries_.find({std::string(service), std::string(user)});
        // An absent entry is reported as missing, which is a different result from a switched-on
        // failure.
        if (it == entries_.end()) return platform::CredentialError::missing();
        return it->second;
    }
    std::optional<platform::CredentialError> write(std::string_view service, std::string_view user,
                                                   std::string_view secret) override {
        pause();
        std::lock_guard lk(mu_);
        ++writes_;
        // A failed write leaves the old entry as it was.
        if (write_error_) return platform::CredentialError::failure(*write_error_);
        entries_[{std::string(service), std::string(user)}] = std::string(secret);
        return std::nullopt;
    }
    std::optional<platform::CredentialError> remove(std::string_view service, std::string_view user) override {
        std::lock_guard lk(mu_);
        ++removes_;
        if (remove_error_) return platform::CredentialError::failure(*remove_error_);
        // erase returns the number of entries removed, so 0 means there was nothing under this
        // key; a second remove of the same entry ends here.
        if (entries_.erase({std::string(service), std::string(user)}) == 0) return platform::CredentialError::missing();
        return std::nullopt;
    }

    // Direct access to the stored texts, bypassing the counters.
    std::optional<std::string> get(std::string_view service, std::string_view user = "credentials") const {
        std::lock_guard lk(mu_);
        auto it = entries_.find({std::string(service), std::string(user)});
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void put(std::string_view service, std::string text, std::string_view user = "credentials") {
        std::lock_guard lk(mu_);
        entries_[{std::string(service), std::string(user)}] = std::move(text);
    }

    // The failure stays on for every later read until this is called with nullopt. An empty string
    // still counts as a failure, since only the presence of a value is tested.
    void fail_reads(std::optional<std::string> text) {
        std::lock_guard lk(mu_);
        read_error_ = std::move(text);
    }
    void fail_writes(std::optional<std::string> text) {
        std::lock_guard lk(mu_);
        write_error_ = std::move(text);
    }
    void fail_removes(std::optional<std::string> text) {
        std::lock_guard lk(mu_);
        remove_error_ = std::move(text);
    }

    // Every read and write takes this long, which widens the window in which
    // unserialised read-modify-writes would overwrite each other.
    void set_latency(std::chrono::milliseconds d) {
        std::lock_guard lk(mu_);
        latency_ = d;
    }

    int reads() const {
        std::lock_guard lk(mu_);
        return reads_;
    }
    int writes() const {
        std::lock_guard lk(mu_);
        return writes_;
    }
    int removes() const {
        std::lock_guard lk(mu_);
        return removes_;
    }

private:
    // Copies the latency under the lock and sleeps without it. With 50 ms set, two threads reading
    // at once both finish after about 50 ms, and both can see the same old entry before either
    // writes.
    void pause() {
        std::chrono::milliseconds d;
        {
            std::lock_guard lk(mu_);
            d = latency_;
        }
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }

    mutable std::mutex mu_;
    std::chrono::milliseconds latency_{0};
    // Keyed by service and user together, so one user name under two services gives two separate
    // entries.
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> read_error_, write_error_, remove_error_;
    int reads_ = 0, writes_ = 0, removes_ = 0;
};

// Puts a fresh in-memory store in place and restores the previous one.
class FakeCredentialStore {
public:
    FakeCredentialStore() : backend_(std::make_shared<MemoryCredentialBackend>()) {
        previous_ = secure_storage::set_credential_backend(backend_);
    }
    // Nested instances must end in reverse order of creation. If A is made before B but destroyed
    // first, B's destructor puts A's backend back in place and it stays there.
    ~FakeCredentialStore() { secure_storage::set_credential_backend(previous_); }
    FakeCredentialStore(const FakeCredentialStore&) = delete;
    FakeCredentialStore& operator=(const FakeCredentialStore&) = delete;

    MemoryCredentialBackend& operator*() { return *backend_; }
    MemoryCredentialBackend* operator->() { return backend_.get(); }

    // The current entry's text.
    std::optional<std::string> blob() const { return backend_->get(secure_storage::kService); }
    std::optional<std::string> legacy_blob() const { return backend_->get(secure_storage::kLegacyService); }

private:
    // Shared with the credential code, so the backend stays alive while either side still holds
    // it.
    std::shared_ptr<MemoryCredentialBackend> backend_;
    std::shared_ptr<platform::CredentialBackend> previous_;
};

}  // namespace kestro_vadu::testing

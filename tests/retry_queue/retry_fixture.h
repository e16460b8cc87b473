#pragma once
// What the retry tests share: the fake file server as the platform behind a
// network switch (clients talk to the switch, so the test can take the
// server off the network and bring it back on the same address), a signed-in
// client, a throwaway home for the session registry and the working copies,
// a desktop for toasts and a clock whose sleeps are only recorded.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/md5.h"
#include "cache/registry.h"
#include "i18n/i18n.h"
#include "retry_queue/retry_queue.h"
#include "support/fake_application.h"
#include "support/fake_clock.h"
#include "support/fake_credential_store.h"
#include "support/fake_file_server.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/network_switch.h"
#include "support/temp_dir.h"

namespace kestro_vadu::testing {

// Members are public so that tables of cases can set a test up through it.
class RetryTest : public ::testing::Test {
public:
    static constexpr const char* kHost = "127.0.0.1";
    static constexpr const char* kFolder = "7";

    RetryTest() : net_(server_.port()), api_(net_.base_url()) {
        api_.set_tokens(server_.access_token(), server_.refresh_token());
        app_.set_shell(&shell_);
        server_.add_folder(kFolder, "Projects", "0");
        i18n::set_current_language("en");
    }

    // A file being edited: its server copy, the working copy, the registry
    // entry with the baseline (none: never synced) and the queued upload.
    struct Edit {
        std::string id;
        std::string name;
        std::filesystem::path path;
    };
    Edit edit(const std::string& name, const std::string& server_content, const std::string& local_content,
              std::optional<std::string> baseline, bool permanent = false) {
        Edit e;
        e.name = name;
        e.id = server_.add_file(name, kFolder, server_content);
        e.path = home_.root() / "cache" / e.id / name;
        write_file(e.path, local_content);
        cache::save_persisted_session(e.id, net_.base_url(), true, e.path, name, kFolder, baseline);
        retry_queue::queue_failed_upload(queue_, kHost, e.id, name, kFolder, e.path, api_, permanent);
        return e;
    }
    // The same with the server's current content as the baseline.
    Edit synced_then_saved(const std::string& name, const std::string& synced, const std::string& saved) {
        return edit(name, synced, saved, md5(synced));
    }

    static std::string md5(const std::string& content) {
        return base::md5_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    }

    std::optional<std::string> baseline(const Edit& e) { return cache::persisted_synced_hash(kHost, e.id); }

    std::vector<retry_queue::PendingUpload> queued() {
        return queue_.queue->with(
            [](const auto& q) { return std::vector<retry_queue::PendingUpload>(q.begin(), q.end()); });
    }
    std::optional<retry_queue::PendingUpload> queued(const Edit& e) {
        for (auto& p : queued())
            if (p.file_id == e.id) return p;
        return std::nullopt;
    }

    // Events in the order they went out, by name.
    std::vector<std::string> event_names() const {
        std::vector<std::string> out;
        for (const auto& [n, p] : app_.events()) out.push_back(n);
        return out;
    }
    std::size_t uploads_of(const Edit& e) const { return server_.count("PUT", "/api/file/" + e.id + "/upload"); }
    std::size_t probes() const { return server_.count("HEAD", "/api"); }

    TempHome home_;
    FakeCredentialStore keyring_;
    FakeFileServer server_;
    NetworkSwitch net_;
    api::ApiClient api_;
    FakeShell shell_;
    FakeApplication app_;
    retry_queue::RetryQueue queue_ = retry_queue::create_retry_queue();
    FakeClock clock_;
    LogCapture log_;
};

}  // namespace kestro_vadu::testing

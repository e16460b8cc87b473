#pragma once
// Whole editing sessions in one process: the fake file server as the
// platform with a signed-in client, a throwaway data folder, a desktop whose
// default applications and file holders the test decides, and a close
// detector that stays out of the way unless a test wants it.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "api/client.h"
#include "cache/registry.h"
#include "editor/end_session.h"
#include "editor/launcher.h"
#include "editor/save_handler.h"
#include "editor/session.h"
#include "editor/start_session.h"
#include "support/fake_application.h"
#include "support/fake_clock.h"
#include "support/fake_credential_store.h"
#include "support/fake_default_apps.h"
#include "support/fake_file_server.h"
#include "support/log_capture.h"
#include "support/network_switch.h"
#include "support/temp_dir.h"

namespace kestro_vadu::testing {

class EditorTest : public ::testing::Test {
protected:
    static constexpr const char* kHost = "127.0.0.1";

    EditorTest() : client_(server_.base_url()) {
        client_.set_tokens(server_.access_token(), server_.refresh_token());
        app_.state().clients->with([&](auto& m) { m[kHost] = client_; });
        server_.add_folder("3", "Root", "0");
        server_.add_folder("7", "Projects", "3");
        apps_->set_app("txt", {"/usr/bin/kv-editor", true, std::string("Kestro Test Editor"), 4321u, std::nullopt});
        previous_apps_ = editor::set_default_apps(apps_);
        hooks_.probe = [this](const std::filesystem::path&) {
            std::lock_guard lk(mu_);
            return held_ ? watcher::InUseProbe{{"Kestro Test Editor"}, "in-use", true}
                         : watcher::InUseProbe{{}, "none", false};
        };
        hooks_.clock = &clock_;
        // The detector ends at its first wait: these tests report closes
        // themselves.
        hooks_.detector.sleep = [](std::chrono::milliseconds) { return false; };
    }

    ~EditorTest() override {
        // Sessions left live stop watching before their folder goes.
        for (const auto& key : editor::get_active_sessions(app_)) {
            if (auto s = session(key)) editor::suspend_watcher(*s);
        }
        editor::set_default_apps(previous_apps_);
        app_.runtime().stop();
    }

    void set_held(bool held) {
        std::lock_guard lk(mu_);
        held_ = held;
    }

    std::string url() const { return server_.base_url(); }

    // The account's client goes through the relay from now on.
    void through(NetworkSwitch& net) {
        api::ApiClient relayed(net.base_url());
        relayed.set_tokens(server_.access_token(), server_.refresh_token());
        app_.state().clients->with([&](auto& m) { m[kHost] = relayed; });
    }

    base::Result<agent::OpenedSessionInfo> start(const std::string& id, const std::string& folder = "7") {
        return editor::start_vadu_session(app_, id, folder, url(), hooks_);
    }

    // The live session under the key, none when there is none.
    editor::SessionPtr session(const std::string& key) {
        return app_.state().sessions->with([&](auto& m) -> editor::SessionPtr {
            auto it = m.find(key);
            return it == m.end() ? nullptr : it->second;
        });
    }
    editor::SessionPtr live(const std::string& id) { return session(std::string(kHost) + "|" + id); }

    // The context the save watcher hands to every save of the session.
    watcher::WatchContext context(const editor::ActiveSession& s) {
        watcher::WatchContext c;
        c.app = &app_;
        c.platform_host = s.platform_host;
        c.file_id = s.file_id;
        c.folder_id = s.folder_id;
        c.api = s.api;
        c.server_file_id = s.server_file_id;
        c.current_name = s.current_name;
        c.retry_queue = s.retry_queue;
        c.conflict_pending = s.conflict_pending;
        c.watching = s.watching;
        c.on_file_saved = editor::save_handler();
        c.saves_under_way = s.saves_under_way;
        return c;
    }
    // One save, as the watcher starts it.
    void save(const editor::ActiveSession& s) { editor::on_file_saved(context(s), s.local_path, clock_); }

    std::optional<cache::PersistedSession> record(const std::string& id) {
        std::lock_guard lk(cache::registry_lock());
        auto r = cache::load_session_registry();
        if (!r) return std::nullopt;
        auto it = r->find(std::string(kHost) + "|" + id);
        if (it == r->end()) return std::nullopt;
        return it->second;
    }

    // The flag the retry queue raises for a conflict of the file it meets on
    // a later retry; none when no flag is registered for the file.
    editor::SharedFlag registered_flag(const std::string& id) {
        return app_.state().retry_queue->conflict_flags->with([&](auto& m) -> editor::SharedFlag {
            auto it = m.find(std::string(kHost) + "|" + id);
            return it == m.end() ? nullptr : it->second;
        });
    }

    std::size_t pending_uploads() {
        return app_.state().retry_queue->queue->with([](const auto& q) { return q.size(); });
    }

    TempHome home_;
    FakeCredentialStore keyring_;
    FakeFileServer server_;
    FakeApplication app_;
    api::ApiClient client_;
    std::shared_ptr<FakeDefaultApps> apps_ = std::make_shared<FakeDefaultApps>();
    std::shared_ptr<platform::DefaultApps> previous_apps_;
    FakeClock clock_;
    editor::SessionHooks hooks_;
    LogCapture log_;
    std::mutex mu_;
    bool held_ = true;
};

}  // namespace kestro_vadu::testing

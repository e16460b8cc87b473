#pragma once
// Editing sessions that a run leaves behind when it dies, and the next
// start's recovery of them: the account stored as a pairing leaves it, a
// crash that stops a session's watching and nothing else (its registry entry
// and its server lock stay), and the recovery with its toasts recorded.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "editor/recovery.h"
#include "editor_fixture.h"
#include "secure_storage/credentials.h"
#include "support/fake_windows.h"

namespace kestro_vadu::testing {

class RecoveryTest : public EditorTest {
protected:
    RecoveryTest() { store_account(); }

    void store_account() {
        auto r = secure_storage::save_credentials(
            secure_storage::new_credentials(url(), server_.access_token(), server_.refresh_token()));
        ASSERT_TRUE(r) << r.error().text;
    }

    // A live session of a new file of folder 7 that holds `content`.
    editor::SessionPtr open(const std::string& name, const std::string& content) {
        const std::string id = server_.add_file(name, "7", content);
        auto r = start(id);
        EXPECT_TRUE(r) << r.error().text;
        return live(id);
    }

    // The agent dies with the session open: nothing of the end happens.
    void crash(const std::string& id) {
        auto s = editor::take_live_session(app_.state(), std::string(kHost) + "|" + id);
        ASSERT_TRUE(s);
        editor::suspend_watcher(*s);
    }

    // The agent dies while the editor keeps the document of a new file
    // "notes.txt" (v1) open; its id and working copy.
    std::pair<std::string, std::filesystem::path> crash_with_the_document_open() {
        auto s = open("notes.txt", "v1");
        if (!s) return {};
        crash(s->file_id);
        still_open_ = true;
        return {s->file_id, s->local_path};
    }

    // The next start's recovery of what the registry holds (of one file's
    // record only, when an id is given).
    void recover(const std::optional<std::string>& only = std::nullopt) {
        auto records = cache::read_stale_sessions();
        ASSERT_TRUE(records);
        if (only) std::erase_if(*records, [&](const auto& r) { return r.file_id != *only; });
        recover(*records);
    }
    void recover(const std::vector<cache::PersistedSession>& records) {
        editor::recover_stale_sessions(app_, records, notifier(), clock_, recovery_hooks());
    }
    // The desktop the next start finds: the editors of the crashed run are
    // gone unless `still_open_` says otherwise.
    editor::SessionHooks recovery_hooks() {
        editor::SessionHooks h = hooks_;
        h.probe = [this](const std::filesystem::path&) {
            return still_open_.load() ? watcher::InUseProbe{{"Kestro Test Editor"}, "in-use", true}
                                      : watcher::InUseProbe{{}, "none", false};
        };
        h.detector.windows = windows_;
        return h;
    }

    editor::RecoveryNotifier notifier() {
        return [this](agent::Application&, std::string title, std::string body) {
            std::lock_guard lk(toast_mu_);
            toasts_.emplace_back(std::move(title), std::move(body));
        };
    }
    std::vector<std::pair<std::string, std::string>> toasts() {
        std::lock_guard lk(toast_mu_);
        return toasts_;
    }

    std::vector<agent::RecoveryEntry> report() {
        return app_.state().recovery_report->with([](const auto& r) { return r; });
    }
    std::optional<agent::RecoveryEntry> entry(const std::string& id) {
        for (auto& e : report())
            if (e.file_id == id) return e;
        return std::nullopt;
    }

    std::atomic<bool> still_open_{false};
    std::shared_ptr<FakeWindowList> windows_ = std::make_shared<FakeWindowList>();
    std::mutex toast_mu_;
    std::vector<std::pair<std::string, std::string>> toasts_;
};

}  // namespace kestro_vadu::testing

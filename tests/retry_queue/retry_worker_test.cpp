// The retry worker's passes against the fake platform: holding uploads while
// the server cannot be reached, the check of the server's copy before each
// upload, counting attempts and giving up, and the queue around a pass.
#include "retry_queue/retry_worker.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "api/files/file_helpers.h"
#include "retry_fixture.h"
#include "retry_queue/manual_retry.h"
#include "retry_queue/retry_steps.h"
#include "support/eventually.h"

namespace kestro_vadu::retry_queue {
namespace {

namespace kt = kestro_vadu::testing;
using Strings = std::vector<std::string>;

std::string upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

class RetryWorker : public kt::RetryTest {
protected:
    void pass() { run_retry_pass(app_, queue_, api_, state_, clock_); }

    RetryWorkerState state_;
};

TEST_F(RetryWorker, GivenUpEntriesAloneCostNoProbeAndStayQueued) {
    auto e = edit("a.txt", "v1", "v2", std::nullopt, true);
    pass();
    pass();
    EXPECT_EQ(probes(), 0u);
    EXPECT_TRUE(app_.events().empty());
    ASSERT_TRUE(queued(e));
    EXPECT_TRUE(queued(e)->permanent);
}

// The loop as it runs in the agent, its waits played by the test: the
// server is off the network for three passes, then back.
TEST_F(RetryWorker, HoldsUploadsWhileOfflineAndResumesThemInThePassThatFindsTheServer) {
    auto a = edit("a.txt", "a1", "a2", std::nullopt);
    auto b = edit("b.txt", "b1", "b2", std::nullopt);
    std::vector<std::chrono::milliseconds> waits;
    PassWait wait = [&](std::stop_token, std::chrono::milliseconds d) {
        waits.push_back(d);
        net_.set_online(waits.size() > 3);
        if (waits.size() == 4) {
            EXPECT_EQ(app_.events().size(), 3u) << "one event per offline pass";
        }
        return waits.size() <= 4;
    };
    retry_worker_loop(app_, queue_, api_, {}, wait, clock_);

    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(5, kRetryPassPeriod));
    const Strings ids{a.id, b.id};
    const auto events = app_.events();
    ASSERT_EQ(event_names(), (Strings{"uploads-offline", "uploads-offline", "uploads-offline", "uploads-online",
                                      "file-synced", "file-synced"}));
    const auto files = nlohmann::json::array(
        {{{"fileId", a.id}, {"platformHost", kHost}}, {{"fileId", b.id}, {"platformHost", kHost}}});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(events[i].second, nlohmann::json({{"fileIds", ids}, {"files", files}}));
    EXPECT_EQ(events[4].second, nlohmann::json({{"fileId", a.id}, {"platformHost", kHost}}));
    EXPECT_EQ(events[5].second["fileId"], b.id);
    EXPECT_EQ(log_.count("[RETRY] Network unreachable, holding 2 pending uploads"), 1u);
    EXPECT_EQ(log_.count("[RETRY] Network restored, resuming uploads"), 1u);
    EXPECT_EQ(log_.count("[RETRY] Retrying upload for " + a.id + " (attempt 1/3)"), 1u)
        << "offline passes count no attempt";
    EXPECT_EQ(server_.content(a.id), "a2");
    EXPECT_EQ(server_.content(b.id), "b2");
    EXPECT_EQ(baseline(a), md5("a2"));
    EXPECT_TRUE(queued().empty());
}

TEST_F(RetryWorker, AnEntryWithoutBaselineIsUploadedWithoutAskingTheServerFirst) {
    auto e = edit("a.txt", "v1", "v2", std::nullopt);
    server_.clear_requests();
    pass();
    const auto requests = server_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "HEAD /api");
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "PUT /api/file/" + e.id + "/upload");
    EXPECT_EQ(server_.content(e.id), "v2");
}

// One pass over one entry, for each thing the check of the server's copy
// can find. "Another user" changes the server's copy after the baseline.
TEST_F(RetryWorker, EachStateOfTheServersCopyEndsTheEntryAsItShould) {
    struct Case {
        const char* name;
        // Sets the case up for a file of that name (each case its own, since
        // a file the server no longer knows is looked up by its name).
        std::function<kt::RetryTest::Edit(kt::RetryTest&, const std::string&)> setup;
        Strings events;
        bool kept;
        std::size_t uploads;
        const char* log;
    };
    using T = kt::RetryTest;
    const std::vector<Case> cases = {
        {"server still has the baseline",
         [](T& t, const std::string& n) { return t.synced_then_saved(n, "v1", "v2"); },
         {"file-synced"},
         false,
         1,
         "Upload succeeded for"},
        {"server gives no hash",
         [](T& t, const std::string& n) {
             auto e = t.synced_then_saved(n, "v1", "v2");
             t.server_.fail("GET", "/api/file/" + e.id, 200, 1,
                            nlohmann::json{{"id", std::stoi(e.id)}, {"name", n}, {"parent_id", kFolder}}.dump());
             return e;
         },
         {"file-synced"},
         false,
         1,
         "Upload succeeded for"},
        {"answer of an earlier upload lost",
         [](T& t, const std::string& n) {
             auto e = t.synced_then_saved(n, "v1", "v2");
             t.server_.set_content(e.id, "v2");
             return e;
         },
         {"file-synced"},
         false,
         0,
         "already on server (ack was lost) — marking synced"},
        {"already sent",
         [](T& t, const std::string& n) {
             // The baseline differs from the working copy's hash only in
             // letter case and blanks; were it not taken as sent, the check
             // would find the server unchanged and upload.
             return t.edit(n, "v2", "v2", " " + upper(md5("v2")) + " ");
         },
         {"file-synced"},
         false,
         0,
         "was already sent — dropping from queue"},
        {"changed by another user",
         [](T& t, const std::string& n) {
             auto e = t.synced_then_saved(n, "v1", "v2");
             t.server_.set_content(e.id, "theirs");
             return e;
         },
         {"file-conflict"},
         true,
         0,
         "Conflict detected for"},
        {"deleted on the server",
         [](T& t, const std::string& n) {
             auto e = t.synced_then_saved(n, "v1", "v2");
             t.server_.remove_file(e.id);
             return e;
         },
         {"file-sync-failed"},
         false,
         0,
         "no longer exists on the server — dropping pending upload"},
        {"server state not obtainable",
         [](T& t, const std::string& n) {
             auto e = t.synced_then_saved(n, "v1", "v2");
             t.server_.fail("GET", "/api/file/" + e.id, 500, 1);
             return e;
         },
         {},
         true,
         0,
         "deferring upload"},
        {"working copy gone",
         [](T& t, const std::string& n) {
             auto e = t.synced_then_saved(n, "v1", "v2");
             std::filesystem::remove(e.path);
             return e;
         },
         {},
         false,
         0,
         "Local file gone for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        queue_.queue->with([](auto& q) { q.clear(); });
        auto e = c.setup(*this, std::string(c.name) + ".txt");
        const auto before = app_.events().size();
        pass();
        Strings events = event_names();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(queued(e).has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(queued(e)->attempts, 0u) << "a check that ends without an upload counts no attempt";
        }
        EXPECT_EQ(uploads_of(e), c.uploads);
        if (c.log) {
            EXPECT_TRUE(log_.contains(c.log));
        }
    }
}

TEST_F(RetryWorker, ACopyTheServerAlreadyHoldsBecomesTheBaselineWithoutUpload) {
    auto e = synced_then_saved("a.txt", "v1", "v2");
    server_.set_content(e.id, "v2");
    pass();
    EXPECT_EQ(baseline(e), md5("v2"));
    EXPECT_EQ(uploads_of(e), 0u);
}

TEST_F(RetryWorker, ADeletedFileIsReportedAsGoneInTheUsersLanguage) {
    i18n::set_current_language("fr");
    auto e = synced_then_saved("a.txt", "v1", "v2");
    server_.remove_file(e.id);
    pass();
    auto failed = app_.events_named("file-sync-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], nlohmann::json({{"error",
                                          "Ce fichier n'existe plus sur le serveur — il a été supprimé ou "
                                          "déplacé. La synchronisation est impossible."},
                                         {"fileId", e.id},
                                         {"final", true},
                                         {"offline", false},
                                         {"platformHost", kHost}}));
}

TEST_F(RetryWorker, AConflictRaisesTheLiveSessionsFlagAndIsReportedOnEveryPassUntilResolved) {
    auto e = synced_then_saved("a.txt", "v1", "v2");
    server_.set_content(e.id, "theirs");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    register_conflict_flag(queue_, kHost, e.id, flag);

    pass();
    EXPECT_TRUE(flag->load());
    auto conflicts = app_.events_named("file-conflict");
    ASSERT_EQ(conflicts.size(), 1u);
    // The fake server dates its version n "2024-05-{10 + n}".
    EXPECT_EQ(conflicts[0], nlohmann::json({{"fileId", e.id},
                                            {"fileName", "a.txt"},
                                            {"modifiedAt", "2024-05-" + std::to_string(10 + server_.version_of(e.id))},
                                            {"modifiedBy", "Version Author"},
                                            {"nextVersion", 3},
                                            {"platformHost", kHost}}));
    EXPECT_TRUE(log_.contains("[RETRY] Conflict detected for " + e.id + ": server changed since last sync (baseline=" +
                              md5("v1").substr(0, 8) + ", remote=" + md5("theirs").substr(0, 8) + ")"));
    EXPECT_EQ(server_.content(e.id), "theirs");

    flag->store(false);
    pass();
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(app_.events_named("file-conflict").size(), 2u);

    // The user resolves it: the session drops the key's entry.
    remove_pending_upload(queue_, kHost, e.id);
    pass();
    EXPECT_EQ(app_.events_named("file-conflict").size(), 2u);
}

TEST_F(RetryWorker, AConflictWithoutVersionListTakesWhatTheFileRecordTells) {
    auto e = synced_then_saved("a.txt", "v1", "v2");
    server_.set_content(e.id, "theirs");
    server_.set_versions_answer(e.id, "[]");
    pass();  // no live session: only the event
    auto conflicts = app_.events_named("file-conflict");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["modifiedBy"], nullptr);
    EXPECT_EQ(conflicts[0]["modifiedAt"], "2024-05-01 10:00:00");
    EXPECT_EQ(conflicts[0]["nextVersion"], server_.version_of(e.id) + 1);
}

TEST_F(RetryWorker, AFileMovedOnTheServerIsSentToItsNewId) {
    auto e = synced_then_saved("a.txt", "v1", "v2");
    const std::string moved = server_.move_file(e.id);
    pass();
    EXPECT_EQ(server_.content(moved), "v2");
    EXPECT_EQ(cache::persisted_server_file_id(kHost, e.id), moved);
    EXPECT_TRUE(log_.contains("[RETRY] " + e.id + " is " + moved + " on the server now (was " + e.id + ")"));
    EXPECT_EQ(app_.events_named("file-synced").size(), 1u);
    EXPECT_TRUE(queued().empty());
}

// Only attempts that sent something count: an offline pass and a check the
// server could not answer between two failures leave the count alone.
TEST_F(RetryWorker, GivesUpAfterTheThirdFailedAttemptWithTheToast) {
    i18n::set_current_language("fr");
    auto e = synced_then_saved("rapport.txt", "v1", "v2");
    server_.fail("PUT", "/api/file/" + e.id + "/upload", 503, 1000);
    std::vector<std::uint32_t> attempts;
    auto step = [&] {
        pass();
        attempts.push_back(queued(e)->attempts);
    };
    step();
    net_.set_online(false);
    step();
    net_.set_online(true);
    server_.fail("GET", "/api/file/" + e.id, 500, 1);
    step();
    step();
    step();
    EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 1, 1, 2, 3}));
    EXPECT_TRUE(queued(e)->permanent);

    auto failed = app_.events_named("file-sync-failed");
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0]["final"], false);
    EXPECT_EQ(failed[1]["final"], false);
    EXPECT_EQ(failed[2]["final"], true);
    EXPECT_EQ(failed[2]["offline"], false);
    const std::string upload_error = failed[0]["error"];
    EXPECT_NE(upload_error.find("(503"), std::string::npos) << upload_error;
    EXPECT_EQ(failed[2]["error"], "Synchronisation échouée après 3 tentatives : " + upload_error);
    EXPECT_TRUE(log_.contains("[RETRY] Upload still failing for " + e.id + " (attempt 2): "));
    EXPECT_TRUE(log_.contains("[RETRY] Giving up on " + e.id + " after 3 attempt(s): " + upload_error));

    ASSERT_TRUE(shell_.wait_notifications(1));
    EXPECT_EQ(shell_.notifications()[0].title, "Impossible d'enregistrer « rapport.txt »");

    // Given up: the worker leaves it to the user.
    const auto puts = uploads_of(e);
    step();
    EXPECT_EQ(uploads_of(e), puts);
    EXPECT_EQ(shell_.notifications().size(), 1u);
}

TEST_F(RetryWorker, AnUploadRefusedForGoodIsGivenUpAtOnceAndOnlyThen) {
    struct Case {
        int status;
        bool permanent;
    } cases[] = {{403, true}, {404, true}, {422, true}, {408, false}, {429, false}, {500, false}};
    std::size_t toasts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto e = edit("f" + std::to_string(c.status) + ".txt", "v1", "v2", std::nullopt);
        server_.fail("PUT", "/api/file/" + e.id + "/upload", c.status, 1000);
        const auto before = app_.events_named("file-sync-failed").size();
        pass();
        auto failed = app_.events_named("file-sync-failed");
        ASSERT_EQ(failed.size(), before + 1);
        const auto& ev = failed.back();
        const std::string error = ev["error"];
        EXPECT_NE(error.find("(" + std::to_string(c.status)), std::string::npos) << "the upload's own text: " << error;
        EXPECT_EQ(ev["final"], c.permanent);
        ASSERT_TRUE(queued(e));
        EXPECT_EQ(queued(e)->permanent, c.permanent);
        EXPECT_EQ(queued(e)->attempts, 1u);
        if (c.permanent) {
            EXPECT_TRUE(log_.contains("[RETRY] Giving up on " + e.id + " after 1 attempt(s) (permanent error): "));
            ASSERT_TRUE(shell_.wait_notifications(++toasts));
        }
        remove_pending_upload(queue_, kHost, e.id);
    }
    EXPECT_EQ(shell_.notifications().size(), toasts);
}

// The worker holds no lock of the queue while it waits for a file's lock:
// a save queued meanwhile goes in at once and, after the pass, stands
// before the entry the pass kept.
TEST_F(RetryWorker, AnEntryQueuedAgainDuringAPassStandsBeforeTheKeptOne) {
    auto e = synced_then_saved("a.txt", "v1", "v2");
    server_.fail("GET", "/api/file/" + e.id, 500, 1);  // this pass keeps the entry
    api::ApiClient later(net_.base_url());
    later.set_tokens(server_.access_token(), server_.refresh_token());
    auto lock = api::files::local_file_lock(e.path);
    std::unique_lock held(*lock);
    std::thread worker([&] { pass(); });
    while (!queued().empty()) std::this_thread::yield();
    kt::write_file(e.path, "v3");
    queue_failed_upload(queue_, kHost, e.id, "a.txt", kFolder, e.path, later, false);
    held.unlock();
    worker.join();

    auto q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_TRUE(q[0].api.same_client(later));
    EXPECT_TRUE(q[1].api.same_client(api_));

    // The next pass handles both in that order: the first sends the save,
    // the second finds it sent.
    pass();
    EXPECT_EQ(server_.content(e.id), "v3");
    EXPECT_EQ(uploads_of(e), 1u);
    EXPECT_EQ(event_names().back(), "file-synced");
    EXPECT_TRUE(log_.contains("[RETRY] " + e.id + " was already sent — dropping from queue"));
    EXPECT_TRUE(queued().empty());
}

TEST_F(RetryWorker, EntriesNotHandledWhenTheAgentStopsGoBackUntouched) {
    auto a = edit("a.txt", "a1", "a2", std::nullopt);
    auto b = edit("b.txt", "b1", "b2", std::nullopt);
    std::stop_source quit;
    quit.request_stop();
    run_retry_pass(app_, queue_, api_, state_, clock_, quit.get_token());

    EXPECT_EQ(uploads_of(a) + uploads_of(b), 0u);
    auto q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].file_id, a.id);
    EXPECT_EQ(q[1].file_id, b.id);
    EXPECT_EQ(q[0].attempts + q[1].attempts, 0u);
}

// An editor that keeps a backup moves the file aside while a retry sends it,
// by the worker's pass or by the user's Retry, whole or as blocks: the send
// goes on from the moved file and only the check after it fails. The server
// then holds the save; a later save must not take it for somebody else's
// version, nor the entry stay to raise conflicts.
TEST_F(RetryWorker, AFileMovedAsideWhileItIsSentIsSyncedAndLeavesNoEntry) {
    struct Case {
        const char* name;
        std::size_t size;  // whole upload below 256 KiB, block mode from there
        bool manual;       // the user's Retry instead of the worker's pass
    };
    const Case cases[] = {
        {"worker, whole upload", 200 * 1024, false},
        {"worker, block upload", 300 * 1024, false},
        {"manual retry, whole upload", 200 * 1024, true},
        {"manual retry, block upload", 300 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t earlier = event_names().size();
        // Bytes that no block of the server's copy matches, so that the block
        // body carries them all: two to three seconds at the rate below.
        std::string v2(c.size, '\0');
        for (std::size_t i = 0; i < v2.size(); ++i) v2[i] = static_cast<char>((i * 2654435761u) >> 13);
        auto e = synced_then_saved(std::string(c.name) + ".txt", "v1", v2);
        const std::uint64_t body_bytes = server_.upload_body_bytes();
        server_.set_transfer_rate(100 * 1024);
        std::thread editor([&] {
            // The move comes once the body is on its way to the server.
            EXPECT_TRUE(
                kt::eventually([&] { return server_.upload_body_bytes() > body_bytes; }, std::chrono::seconds(10)));
            std::filesystem::rename(e.path, e.path.string() + "~");
        });
        if (c.manual)
            EXPECT_TRUE(retry_pending_upload(queue_, api_, app_, kHost, e.id, clock_));
        else
            pass();
        editor.join();
        server_.set_transfer_rate(0);
        EXPECT_TRUE(server_.content(e.id) == v2) << "the send went on from the moved file";
        EXPECT_EQ(baseline(e), md5(v2));
        EXPECT_FALSE(queued(e));
        const Strings events = event_names();
        EXPECT_EQ(Strings(events.begin() + static_cast<std::ptrdiff_t>(earlier), events.end()), Strings{"file-synced"});
    }
}

// An editor saving by rename leaves the name empty for a moment: at the
// start of a retry, or while the retry is sent. The copy is waited for as an
// end waits for it, and what the editor wrote under the name reaches the
// server, by the worker's pass or the user's Retry; a copy that stays away
// leaves the queue.
TEST_F(RetryWorker, ACopyMissingForAMomentIsWaitedForAndSent) {
    struct Case {
        const char* name;
        bool manual;
        bool during_the_send;  // else before the retry begins
        bool comes_back;
    };
    const Case cases[] = {
        {"worker, before the retry", false, false, true},
        {"worker, during the send", false, true, true},
        {"manual retry, before the retry", true, false, true},
        {"manual retry, during the send", true, true, true},
        {"worker, during the send, never back", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = synced_then_saved(std::string(c.name) + ".txt", "v1", "v2");
        const std::string aside = e.path.string() + "~";
        const auto move_aside = [&] { std::filesystem::rename(e.path, aside); };
        if (c.during_the_send)
            server_.fail_once_then("PUT", "/api/file/" + e.id + "/upload", 500, move_aside);
        else
            move_aside();
        // The editor writes its new file 2 s into the wait.
        int waited = 0;
        clock_.set_on_sleep([&] {
            if (c.comes_back && !std::filesystem::exists(e.path) && ++waited == 8)
                kt::write_file(e.path, "v3 written after the backup");
        });
        if (c.manual)
            EXPECT_TRUE(retry_pending_upload(queue_, api_, app_, kHost, e.id, clock_));
        else
            pass();
        clock_.set_on_sleep({});
        if (!c.comes_back) {
            EXPECT_FALSE(queued(e)) << "a copy that stays away leaves the queue";
            EXPECT_EQ(server_.content(e.id), "v1");
            continue;
        }
        if (c.during_the_send) {
            // The failed send is an ordinary failure: the entry waits for
            // the next try with the editor's new file.
            EXPECT_EQ(server_.content(e.id), "v1");
            if (!queued(e)) {
                ADD_FAILURE() << "the entry left the queue";
                continue;
            }
            if (c.manual)
                EXPECT_TRUE(retry_pending_upload(queue_, api_, app_, kHost, e.id, clock_));
            else
                pass();
        }
        EXPECT_EQ(server_.content(e.id), "v3 written after the backup");
        EXPECT_EQ(baseline(e), md5("v3 written after the backup"));
        EXPECT_FALSE(queued(e));
    }
}

// What an upload that failed while the editor moved the file aside or
// replaced it leaves, by the copy's state and the server's.
TEST_F(RetryWorker, AMovedAsideUploadIsSentOnlyWhenTheServerHoldsWhatWasHashed) {
    struct Case {
        const char* name;
        std::optional<std::string> copy;  // none: missing
        std::string server;
        bool hashed;  // a local hash was taken before the send
        MovedAside outcome;
    };
    const Case cases[] = {
        {"the copy as hashed, the server lacks it", "v2", "v1", true, MovedAside::No},
        {"replaced while sent, the server has what was hashed", "v3", "v2", true, MovedAside::Sent},
        {"replaced while sent, the server lacks it", "v3", "v1", true, MovedAside::No},
        {"moved aside, the server has what was hashed", std::nullopt, "v2", true, MovedAside::Sent},
        {"moved aside, the server has another version", std::nullopt, "v1 changed by Bob", true, MovedAside::Missing},
        {"moved aside, nothing was hashed", std::nullopt, "v2", false, MovedAside::Missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = synced_then_saved(std::string(c.name) + ".txt", "v1", "v2");
        server_.set_content(e.id, c.server);
        if (c.copy)
            kt::write_file(e.path, *c.copy);
        else
            std::filesystem::remove(e.path);
        const std::size_t events_before = app_.events().size();
        const std::optional<std::string> hashed = c.hashed ? std::optional(md5("v2")) : std::nullopt;
        EXPECT_EQ(settle_moved_aside(app_, api_, kHost, e.id, e.id, e.path, hashed, clock_), c.outcome);
        const bool sent = c.outcome == MovedAside::Sent;
        EXPECT_EQ(baseline(e), sent ? md5("v2") : md5("v1"));
        EXPECT_EQ(app_.events().size() - events_before, sent ? 1u : 0u);
        if (sent) {
            EXPECT_EQ(event_names().back(), "file-synced");
        }
    }
}

}  // namespace
}  // namespace kestro_vadu::retry_queue

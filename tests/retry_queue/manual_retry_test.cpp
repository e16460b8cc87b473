// The user's Retry of one pending upload: its answers, the events and what
// becomes of the queued entry, for each state of the working copy, the
// network and the server's copy.
#include "retry_queue/manual_retry.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "api/files/file_helpers.h"
#include "base/uuid.h"
#include "retry_fixture.h"
#include "retry_queue/retry_worker.h"
#include "toasts/toasts.h"
#include "transfer/upload.h"

namespace kestro_vadu::retry_queue {
namespace {

namespace kt = kestro_vadu::testing;
using Strings = std::vector<std::string>;
using T = kt::RetryTest;

class ManualRetry : public kt::RetryTest {
public:
    // The result only tells whether there was an entry to retry. How the upload went is told by
    // the events, so a refused upload still gives success here.
    base::Result<void> retry(const std::string& id) {
        return retry_pending_upload(queue_, api_, app_, kHost, id, clock_);
    }
    // An entry the worker gave up on after three attempts.
    Edit given_up(const std::string& name, const std::string& server_content, const std::string& local_content,
                  std::optional<std::string> baseline) {
        auto e = edit(name, server_content, local_content, std::move(baseline), true);
        // The entry just queued is the last one. Three attempts, together with the permanent mark,
        // are what Entry::Unchanged looks for later.
        queue_.queue->with([](auto& q) { q.back().attempts = 3; });
        return e;
    }
};

// Unchanged means still permanent with its three attempts, so only the user can retry it. Rearmed
// means not permanent and with no attempts counted, so the worker takes it up again.
enum class Entry { Removed, Unchanged, Rearmed };

// The choice rests on three versions: the working copy, the server's copy and the baseline, which
// is the hash last known to be in step with the server. Every case but the last has a baseline of
// v1 and a working copy of v2.
TEST_F(ManualRetry, EachCaseAnswersAndLeavesTheEntryAsTheUserExpects) {
    struct Case {
        const char* name;
        // Each case has a file of its own name: a file the server no longer
        // knows is looked up by its name.
        std::function<T::Edit(ManualRetry&, const std::string&)> setup;
        bool fails;  // with "No pending upload for this file"
        Strings events;
        Entry entry;
        // For "file-sync-failed": its "final" ("offline" is the opposite)
        // and a part of its "error".
        bool final = false;
        const char* error_has = nullptr;
    };
    const std::vector<Case> cases = {
        {"working copy deleted",
         [](ManualRetry& t, const std::string& n) {
             // With no working copy there is nothing to send, so the entry is dropped and the user
             // gets an error instead of an event.
             auto e = t.given_up(n, "v1", "v2", T::md5("v1"));
             std::filesystem::remove(e.path);
             return e;
         },
         true,
         {},
         Entry::Removed},
        {"server unreachable",
         [](ManualRetry& t, const std::string& n) {
             // An unreachable server is not a failure of the file: the call succeeds and the entry
             // goes back to the worker.
             t.net_.set_online(false);
             return t.given_up(n, "v1", "v2", T::md5("v1"));
         },
         false,
         {"uploads-offline"},
         Entry::Rearmed},
        {"answer of an earlier upload lost",
         [](ManualRetry& t, const std::string& n) {
             auto e = t.given_up(n, "v1", "v2", T::md5("v1"));
             // The server already has v2, the same as the working copy. Although that differs from
             // the baseline, it counts as the user's own upload and not as a conflict.
             t.server_.set_content(e.id, "v2");
             return e;
         },
         false,
         {"file-synced"},
         Entry::Removed},
        {"file deleted on the server",
         [](ManualRetry& t, const std::string& n) {
             auto e = t.given_up(n, "v1", "v2", T::md5("v1"));
             // A retry can never succeed once the file is gone, so the failure is final and the
             // entry is removed.
             t.server_.remove_file(e.id);
             return e;
         },
         false,
         {"file-sync-failed"},
         Entry::Removed,
         true,
         "no longer exists on the server"},
        {"server state not obtainable",
         [](ManualRetry& t, const std::string& n) {
             auto e = t.given_up(n, "v1", "v2", T::md5("v1"));
             // Without the server's state nobody can tell whether another user changed the file,
             // so nothing is sent and the entry waits for another Retry.
             t.server_.fail("GET", "/api/file/" + e.id, 500, 1);
             return e;
         },
         false,
         {"file-sync-failed"},
         Entry::Unchanged,
         true,
         "(500"},
        {"changed by another user",
         [](ManualRetry& t, const std::string& n) {
             auto e = t.given_up(n, "v1", "v2", T::md5("v1"));
             // This matches neither the baseline v1 nor the working copy v2, so someone else wrote
             // it and an upload would overwrite their change.
             t.server_.set_content(e.id, "theirs");
             return e;
         },
         false,
         {"file-conflict"},
         Entry::Unchanged},
        {"given up, server unchanged",
         [](ManualRetry& t, const std::string& n) { return t.given_up(n, "v1", "v2", T::md5("v1")); },
         false,
         {"file-synced"},
         Entry::Removed},
        {"upload refused while the server answers",
         [](ManualRetry& t, const std::string& n) {
             auto e = t.given_up(n, "v1", "v2", T::md5("v1"));
             // The server is reachable and says no, so the failure is final and the entry is not
             // handed back to the worker.
             t.server_.fail("PUT", "/api/file/" + e.id + "/upload", 403, 1000);
             return e;
         },
         false,
         {"file-sync-failed"},
         Entry::Unchanged,
         true,
         "(403"},
        {"network lost during the upload",
         [](ManualRetry& t, const std::string& n) {
             auto e = t.given_up(n, "v1", "v2", std::nullopt);
             // The probe gets through and the upload after it does not. That counts as offline, so
             // the entry is rearmed, unlike the 403 above.
             t.net_.go_offline_after(1);  // the probe's connection
             return e;
         },
         false,
         {"file-sync-failed"},
         Entry::Rearmed,
         false,
         "Upload failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture: an earlier one may have cut the network or left its entry
        // in the queue.
        net_.set_online(true);
        queue_.queue->with([](auto& q) { q.clear(); });
        // Events pile up over the cases. The count is taken before the setup, and that many are
        // cut from the front below, so just this case's events are compared.
        const auto before = app_.events().size();
        auto e = c.setup(*this, std::string(c.name) + ".txt");
        auto r = retry(e.id);
        if (c.fails) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "No pending upload for this file");
        } else {
            EXPECT_TRUE(r) << r.error().text;
        }
        Strings events = event_names();
        events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(events, c.events);
        if (c.error_has) {
            const auto all = app_.events_named("file-sync-failed");
            ASSERT_FALSE(all.empty());
            // Earlier cases sent this event too; the last one belongs to this case.
            const auto& failed = all.back();
            EXPECT_EQ(failed["final"], c.final);
            EXPECT_EQ(failed["offline"], !c.final);
            const std::string error = failed["error"];
            EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
        }
        auto left = queued(e);
        switch (c.entry) {
            case Entry::Removed:
                EXPECT_FALSE(left);
                break;
            case Entry::Unchanged:
                ASSERT_TRUE(left);
                EXPECT_TRUE(left->permanent);
                EXPECT_EQ(left->attempts, 3u);
                break;
            case Entry::Rearmed:
                ASSERT_TRUE(left);
                EXPECT_FALSE(left->permanent);
                EXPECT_EQ(left->attempts, 0u);
                break;
        }
    }
    EXPECT_TRUE(shell_.notifications().empty()) << "a manual retry shows no toast";
}

TEST_F(ManualRetry, NothingQueuedForTheFileIsAnErrorInTheUsersLanguage) {
    auto e = edit("a.txt", "v1", "v2", std::nullopt);
    remove_pending_upload(queue_, kHost, e.id);
    // Forgets the requests made while the file was set up, so that the last check sees only those
    // of the Retry.
    server_.clear_requests();
    i18n::set_current_language("fr");
    auto r = retry(e.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Aucun envoi en attente pour ce fichier");
    EXPECT_TRUE(app_.events().empty());
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ManualRetry, AGivenUpEntryIsSentAtOnceAndItsBaselineStored) {
    auto e = given_up("a.txt", "v1", "v2", md5("v1"));
    ASSERT_TRUE(retry(e.id));
    EXPECT_EQ(server_.content(e.id), "v2");
    // The baseline must follow the upload. If it stayed at v1, the server's v2 would look like
    // another user's change at the next save.
    EXPECT_EQ(baseline(e), md5("v2"));
    EXPECT_EQ(app_.events_named("file-synced")[0], nlohmann::json({{"fileId", e.id}, {"platformHost", kHost}}));
    EXPECT_TRUE(log_.contains("[RETRY] Manual retry for " + e.id));
    EXPECT_TRUE(log_.contains("[RETRY] Manual retry succeeded for " + e.id));
}

TEST_F(ManualRetry, ASaveAlreadyOnTheServerAsksNothingOfIt) {
    // The baseline already equals the hash of the working copy, so the answer is known without the
    // network.
    auto e = given_up("a.txt", "v2", "v2", md5("v2"));
    server_.clear_requests();
    ASSERT_TRUE(retry(e.id));
    EXPECT_TRUE(server_.requests().empty()) << "not even the probe";
    EXPECT_TRUE(log_.contains("[RETRY] " + e.id + " was already sent — nothing left to retry"));
    EXPECT_EQ(event_names(), Strings{"file-synced"});
}

TEST_F(ManualRetry, ServerUnreachableHandsTheEntryBackToTheWorkersNextOnlinePass) {
    auto e = given_up("a.txt", "v1", "v2", md5("v1"));
    net_.set_online(false);
    ASSERT_TRUE(retry(e.id));
    EXPECT_EQ(app_.events_named("uploads-offline")[0],
              nlohmann::json({{"fileIds", {e.id}}, {"files", {{{"fileId", e.id}, {"platformHost", kHost}}}}}));

    net_.set_online(true);
    RetryWorkerState state;
    // The pass runs with no wait in between, so a rearmed entry must be due at once.
    run_retry_pass(app_, queue_, api_, state, clock_);
    EXPECT_EQ(server_.content(e.id), "v2");
    EXPECT_TRUE(queued().empty());
}

// The session stays live after its Retry succeeded: a later save of it that
// fails and meets another user's change must still hold its editor open.
TEST_F(ManualRetry, SuccessKeepsTheLiveSessionsConflictFlagForLaterRetries) {
    auto e = given_up("a.txt", "v1", "v2", md5("v1"));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // The session and the queue share this flag; the worker sets it when it finds a conflict.
    register_conflict_flag(queue_, kHost, e.id, flag);
    ASSERT_TRUE(retry(e.id));
    EXPECT_TRUE(queued().empty());

    // The first Retry left v2 as the baseline. With v3 here and "theirs" on the server all three
    // differ, which is a conflict, and the flag is set only if the success did not drop its
    // registration.
    kt::write_file(e.path, "v3");
    queue_failed_upload(queue_, kHost, e.id, e.name, kFolder, e.path, api_, false);
    server_.set_content(e.id, "theirs");
    RetryWorkerState state;
    run_retry_pass(app_, queue_, api_, state, clock_);
    EXPECT_EQ(app_.events_named("file-conflict").size(), 1u);
    EXPECT_TRUE(flag->load());
}

// A save that holds the file's lock finishes first; the Retry then works on
// what it left and sends nothing twice.
TEST_F(ManualRetry, WaitsForAnUploadOfTheSameFileAndWorksOnWhatItLeft) {
    auto e = given_up("a.txt", "v1", "v2", md5("v1"));
    auto lock = api::files::local_file_lock(e.path);
    // The test plays the part of the running save and takes the lock before the Retry's thread
    // starts, so the Retry cannot get in first.
    std::unique_lock held(*lock);
    // Starts as an error, so a Retry that never ran cannot pass for a success.
    base::Result<void> answer = base::Error("not run");
    std::thread user([&] { answer = retry(e.id); });
    ASSERT_TRUE(transfer::upload_with_block_mode(api_, e.id, e.name, kFolder, e.path, base::new_uuid_v4()));
    // Stored while the lock is still held: the Retry compares this hash with the working copy once
    // it gets in, and would otherwise not know that v2 was sent.
    cache::set_persisted_synced_hash(kHost, e.id, md5("v2"));
    held.unlock();
    user.join();

    EXPECT_TRUE(answer);
    // The one upload is the test's own, so the Retry added none.
    EXPECT_EQ(uploads_of(e), 1u);
    EXPECT_EQ(event_names(), Strings{"file-synced"});
    EXPECT_TRUE(queued().empty());
}

TEST_F(ManualRetry, ASaveThatGoesThroughTakesBackTheToastOfItsEarlierFailureOnly) {
    i18n::set_current_language("en");
    auto e = given_up("a.txt", "v1", "v2", md5("v1"));
    auto other = given_up("b.txt", "v1", "v2", md5("v1"));
    // The toasts the worker showed when it gave up on each.
    toasts::notify_sync_failed(app_, kHost, e.id, "a.txt");
    toasts::notify_sync_failed(app_, kHost, other.id, "b.txt");
    // Both toasts must be on screen before the Retry, or the check below could pass or fail by
    // timing alone.
    ASSERT_TRUE(shell_.wait_notifications(2));
    ASSERT_TRUE(retry(e.id));
    EXPECT_EQ(event_names(), Strings{"file-synced"});
    const auto left = shell_.notifications_on_screen();
    ASSERT_EQ(left.size(), 1u);
    // The toast is taken back for one file only, so the failure of b.txt, which is still queued,
    // stays visible.
    EXPECT_EQ(left[0].title, "Could not save \"b.txt\"");
}

}  // namespace
}  // namespace kestro_vadu::retry_queue

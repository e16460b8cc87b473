// The retry queue's operations: one entry per session key, re-arming,
// removal with the conflict flag, the connectivity probe and the checks
// against the session registry.
#include "retry_queue/retry_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "cache/registry.h"
#include "support/fake_application.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestro_vadu::retry_queue {
namespace {

namespace kt = kestro_vadu::testing;

// Renders the queue as host|id strings in queue order, so one comparison checks which entries are
// there, how many there are and how they are ordered.
std::vector<std::string> keys(const RetryQueue& q) {
    std::vector<std::string> out;
    for (const auto& e : *q.queue->lock()) out.push_back(pending_upload_key(e.platform_host, e.file_id));
    return out;
}

// Hands back a copy, so the queue's lock is held only for this one statement and the caller can
// look at several fields afterwards. A copy does not follow later changes: after each operation a
// test has to fetch the entry again.
PendingUpload entry_of(const RetryQueue& q, std::size_t i) {
    return q.queue->lock()->at(i);
}

// The second call differs from the first in name, folder, path, client and permanence. Path,
// client and permanence are taken over and the attempt count starts again at 0, while name and
// folder stay as first queued.
TEST(RetryQueue, QueuingAKeyAgainUpdatesTheOneEntryAndKeepsItsNameAndFolder) {
    kt::LogCapture log;
    auto q = create_retry_queue();
    api::ApiClient first("https://h.example"), second("https://h.example");
    queue_failed_upload(q, "h.example", "1", "a.docx", "7", "/c/a.docx", first, true);
    // A fresh entry already counts 0 attempts, so without this the check for 0 below would pass
    // even if queuing again reset nothing.
    q.queue->lock()->front().attempts = 2;
    queue_failed_upload(q, "h.example", "1", "renamed.docx", "9", "/c/new/a.docx", second, false);

    ASSERT_EQ(keys(q), std::vector<std::string>{"h.example|1"});
    const auto e = entry_of(q, 0);
    EXPECT_EQ(e.file_name, "a.docx");
    EXPECT_EQ(e.folder_id, "7");
    EXPECT_EQ(e.local_path, "/c/new/a.docx");
    EXPECT_TRUE(e.api.same_client(second));
    EXPECT_EQ(e.attempts, 0u);
    EXPECT_FALSE(e.permanent);
    EXPECT_EQ(log.count("[RETRY] Queuing failed upload for a.docx (h.example|1) — manual retry only (permanent error)"),
              1u);
    EXPECT_EQ(log.count("Queuing failed upload"), 1u);  // the update is a debug line, below the log level
}

TEST(RetryQueue, TransientFailureLineEndsWithTheKeyInParentheses) {
    kt::LogCapture log;
    auto q = create_retry_queue();
    queue_failed_upload(q, "h.example", "2", "b.xlsx", "7", "/c/b.xlsx", api::ApiClient(), false);
    EXPECT_TRUE(log.contains("[RETRY] Queuing failed upload for b.xlsx (h.example|2)"));
    // The check above matches the start of the line for a permanent error as well; only the
    // absence of the dash after the key tells the two forms apart.
    EXPECT_FALSE(log.contains("(h.example|2) —"));
}

TEST(RetryQueue, RearmGivesAGivenUpEntryAFreshCountAndMissesOtherKeys) {
    auto q = create_retry_queue();
    queue_failed_upload(q, "h.example", "1", "a", "7", "/c/a", api::ApiClient(), true);
    q.queue->lock()->front().attempts = 3;
    // The key h.example|2 is not queued, so this call must leave the entry of file 1 as it is:
    // still permanent.
    rearm_pending_upload(q, "h.example", "2");
    EXPECT_TRUE(entry_of(q, 0).permanent);
    rearm_pending_upload(q, "h.example", "1");
    EXPECT_FALSE(entry_of(q, 0).permanent);
    EXPECT_EQ(entry_of(q, 0).attempts, 0u);
}

TEST(RetryQueue, RemoveDropsTheKeysEntriesKeepsTheOrderOfOthersAndAlwaysDropsTheFlag) {
    auto q = create_retry_queue();
    for (const char* id : {"1", "2", "3"})
        queue_failed_upload(q, "h.example", id, id, "7", id, api::ApiClient(), false);
    // Same file id under another host: the key is made of both parts, so removing h.example|2 must
    // not touch this entry.
    queue_failed_upload(q, "other.example", "2", "2", "7", "2", api::ApiClient(), false);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    register_conflict_flag(q, "h.example", "2", flag);
    register_conflict_flag(q, "h.example", "9", std::make_shared<std::atomic<bool>>(false));

    remove_pending_upload(q, "h.example", "2");
    EXPECT_EQ(keys(q), (std::vector<std::string>{"h.example|1", "h.example|3", "other.example|2"}));
    remove_pending_upload(q, "h.example", "9");  // a flag without an entry
    // Empty only if both removals dropped their flag: the first that of file 2 along with its
    // entry, the second that of file 9, which never had an entry.
    EXPECT_TRUE(q.conflict_flags->lock()->empty());
}

TEST(RetryQueue, DroppingAnEntryLeavesTheLiveSessionsFlagAndUnregisteringLeavesTheEntry) {
    auto q = create_retry_queue();
    queue_failed_upload(q, "h.example", "1", "a", "7", "/c/a", api::ApiClient(), false);
    queue_failed_upload(q, "h.example", "2", "b", "7", "/c/b", api::ApiClient(), false);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    register_conflict_flag(q, "h.example", "1", flag);

    // Unlike remove_pending_upload, this takes out only the queue entry. The flag stays
    // registered, so a conflict found later can still reach the session that holds it.
    drop_pending_upload(q, "h.example", "1");
    EXPECT_EQ(keys(q), std::vector<std::string>{"h.example|2"});
    EXPECT_EQ(q.conflict_flags->lock()->at("h.example|1"), flag);

    queue_failed_upload(q, "h.example", "1", "a", "7", "/c/a", api::ApiClient(), false);
    unregister_conflict_flag(q, "h.example", "1");
    EXPECT_TRUE(q.conflict_flags->lock()->empty());
    // File 1 was dropped and queued anew, so it now stands behind file 2 instead of in its old
    // place.
    EXPECT_EQ(keys(q), (std::vector<std::string>{"h.example|2", "h.example|1"}));
}

TEST(RetryQueue, RegisteringAFlagAgainReplacesTheEarlierOne) {
    auto q = create_retry_queue();
    auto a = std::make_shared<std::atomic<bool>>(false), b = std::make_shared<std::atomic<bool>>(false);
    register_conflict_flag(q, "h.example", "1", a);
    register_conflict_flag(q, "h.example", "1", b);
    auto flags = q.conflict_flags->lock();
    ASSERT_EQ(flags->size(), 1u);
    EXPECT_EQ(flags->at("h.example|1"), b);
}

TEST(RetryQueue, TheWorkerStartsOncePerRunEvenWhenAskedFromManyThreads) {
    kt::FakeApplication app;
    auto q = create_retry_queue();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ensure_retry_worker(app, q, api::ApiClient()); });
    // The threads use app and q by reference, so all of them must have ended before the flag is
    // read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_TRUE(*q.worker_running->lock());
}

TEST(ConnectivityProbe, AnyAnswerMeansOnlineAndNoAnswerOffline) {
    kt::FakeServer server;
    // An error status is still an answer: 405 shows that the server was reached, and that is all
    // the probe asks.
    server.on("HEAD", "/api", kt::Reply::empty(405));
    EXPECT_TRUE(probe_connectivity(api::ApiClient(server.base_url())));
    ASSERT_EQ(server.count("HEAD", "/api"), 1u);
    EXPECT_FALSE(server.requests_to("HEAD", "/api").front().has_header("Authorization"));

    // The address is copied while the server still runs; after stop() nothing answers there, which
    // stands for being offline.
    const std::string gone = server.base_url();
    server.stop();
    EXPECT_FALSE(probe_connectivity(api::ApiClient(gone)));
}

TEST(ConnectivityProbe, AClientOfAStoppingAgentSendsNoProbe) {
    kt::FakeServer server;
    server.on("HEAD", "/api", kt::Reply::empty(200));
    std::stop_source quit;
    api::ClientOptions options;
    options.stop = quit.get_token();
    api::ApiClient client(server.base_url(), options);
    EXPECT_TRUE(probe_connectivity(client));
    quit.request_stop();
    EXPECT_FALSE(probe_connectivity(client));
    // Still one request although the server would have answered: the second probe returned false
    // without sending anything.
    EXPECT_EQ(server.count("HEAD", "/api"), 1u);
}

// The entry and what save() writes describe the same session, host h.example and file 1, so the
// registry lookups made for the entry find the saved record. If one side's host or id is changed,
// the checks see no record at all. The temporary home keeps these records apart from a real
// registry.
class RegistryChecks : public ::testing::Test {
protected:
    kt::TempHome home;
    PendingUpload entry{"h.example", "1", "a.docx", "7", "/c/a.docx", api::ApiClient(), 0, false};

    void save(std::optional<std::string_view> hash) {
        cache::save_persisted_session("1", "https://h.example", true, "/c/a.docx", "a.docx", "7", hash);
    }
};

TEST_F(RegistryChecks, AlreadySentComparesTrimmedHashesWithoutLetterCase) {
    const std::string h = "0123456789abcdef0123456789abcdef";
    EXPECT_FALSE(upload_already_sent(entry, h));  // no registry entry
    save(std::nullopt);
    EXPECT_FALSE(upload_already_sent(entry, h));  // no baseline
    // Blanks around the stored hash and its capital letters must not matter. In the cases below
    // the local hash may have blanks too, but a missing one, one with a different last digit or
    // one with a 33rd character does not count as sent.
    save(" 0123456789ABCDEF0123456789abcdef\t");
    struct Case {
        std::optional<std::string> local;
        bool sent;
    } cases[] = {{h, true},
                 {"  " + h + " ", true},
                 {std::nullopt, false},
                 {"0123456789abcdef0123456789abcde0", false},
                 {h + "0", false}};
    for (const auto& c : cases) EXPECT_EQ(upload_already_sent(entry, c.local), c.sent) << c.local.value_or("(none)");
}

TEST_F(RegistryChecks, NewServerIdIsRecordedOnlyWhenItChanges) {
    save(std::nullopt);
    EXPECT_EQ(pending_upload_server_id(entry), "1");
    // Capturing starts after the setup, so the next check covers just the two calls that must
    // change nothing: the id already known and a blank one.
    kt::LogCapture log;
    note_pending_upload_new_id(entry, "1");
    note_pending_upload_new_id(entry, "   ");
    EXPECT_FALSE(log.contains("[RETRY]"));
    EXPECT_EQ(cache::persisted_server_file_id("h.example", "1"), "1");

    note_pending_upload_new_id(entry, "55");
    // The first 1 is the entry's own file id, which stays its key; the one in parentheses is the
    // server id recorded until now. They are equal here because the file had not moved before.
    EXPECT_TRUE(log.contains("[RETRY] 1 is 55 on the server now (was 1)"));
    EXPECT_EQ(pending_upload_server_id(entry), "55");
    note_pending_upload_new_id(entry, "55");
    EXPECT_EQ(log.count("on the server now"), 1u);
}

TEST_F(RegistryChecks, ServerIdFallsBackToTheFileIdWithoutAnEntry) {
    // Nothing is saved in this test, so the lookup has no record and the entry's own file id is
    // used as the server id.
    entry.file_id = "unknown";
    EXPECT_EQ(pending_upload_server_id(entry), "unknown");
    note_pending_upload_new_id(entry, "77");  // nothing to record it in
    EXPECT_EQ(pending_upload_server_id(entry), "unknown");
}

}  // namespace
}  // namespace kestro_vadu::retry_queue

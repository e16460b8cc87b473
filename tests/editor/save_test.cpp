// One save of a file being edited: uploaded with a new baseline, held back
// by a failing server, refused over somebody else's version, queued behind
// an upload already under way, waited for while the editor has moved the old
// file aside, and leaving a conflict that waits for the user as it is unless
// the save reached the server.

#include <fstream>
#include <future>
#include <optional>

#include "api/files/file_helpers.h"
#include "api/files/local_digest.h"
#include "base/md5.h"
#include "base/uuid.h"
#include "blockmode/signatures.h"
#include "editor/conflict_resolution.h"
#include "editor_fixture.h"
#include "retry_queue/manual_retry.h"
#include "retry_queue/retry_worker.h"
#include "support/eventually.h"
#include "support/fake_file_times.h"
#include "support/fake_shell.h"
#include "support/mapped_file.h"
#include "support/network_switch.h"
#include "transfer/upload.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SaveHandling : public EditorTest {
protected:
    editor::SessionPtr open(const std::string& content, const std::string& name = "notes.txt") {
        id_ = server_.add_file(name, "7", content);
        auto r = start(id_);
        EXPECT_TRUE(r) << r.error().text;
        auto s = live(id_);
        // The tests play the watcher themselves.
        s->watcher->with([](auto& w) {
            if (w) watcher::stop_file_watcher(*w);
            w.reset();
        });
        app_.events();
        return s;
    }
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& [n, p] : app_.events())
            if (n.rfind("file-", 0) == 0 && n != "file-download-progress" && n != "file-upload-progress")
                out.push_back(n);
        return out;
    }
    void retry_pass(const editor::ActiveSession& s) {
        retry_queue::RetryWorkerState state;
        retry_queue::run_retry_pass(app_, s.retry_queue, s.api, state, clock_);
    }
    std::string id_;
};

TEST_F(SaveHandling, a_save_reaches_the_server_and_becomes_the_new_baseline) {
    auto s = open("v1");
    write_file(s->local_path, "v2 with more words");
    save(*s);
    EXPECT_EQ(server_.content(id_), "v2 with more words");
    EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
    EXPECT_FALSE(s->conflict_pending->load());
    EXPECT_EQ(event_names(), (std::vector<std::string>{"file-uploading", "file-synced"}));
    const auto progress = app_.events_named("file-upload-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["transferred"], progress.back()["total"]);

    // The same content again: nothing is sent.
    server_.clear_requests();
    save(*s);
    EXPECT_EQ(server_.count_prefix("PUT", "/api/file/"), 0u);
    EXPECT_FALSE(s->conflict_pending->load());
}

TEST_F(SaveHandling, a_server_answering_503_loses_nothing_the_retry_queue_holds_the_save) {
    auto s = open("v1");
    server_.fail("PUT", "/api/file/" + id_ + "/upload", 503, 100, R"({"error":"maintenance"})");
    write_file(s->local_path, "v2 typed during maintenance");
    save(*s);
    EXPECT_EQ(server_.content(id_), "v1");
    EXPECT_FALSE(s->conflict_pending->load()) << "the session can still end";
    const auto failed = app_.events_named("file-sync-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["final"], false);
    EXPECT_EQ(failed[0]["offline"], false);
    auto queued = app_.state().retry_queue->queue->with([](const auto& q) { return q; });
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].local_path, s->local_path);
    EXPECT_FALSE(queued[0].permanent);
    EXPECT_EQ(read_file(s->local_path), "v2 typed during maintenance");
    EXPECT_EQ(record(id_)->last_synced_hash, base::md5_hex({reinterpret_cast<const std::uint8_t*>("v1"), 2}))
        << "the baseline still names what the server has";
}

TEST_F(SaveHandling, a_save_while_the_server_is_unreachable_is_queued_and_sent_once_it_answers) {
    NetworkSwitch net(server_.port());
    through(net);
    auto s = open("v1");
    net.set_online(false);
    write_file(s->local_path, "v2 typed during the outage");
    save(*s);
    EXPECT_FALSE(s->conflict_pending->load());
    EXPECT_EQ(app_.events_named("uploads-offline").size(), 1u);
    ASSERT_EQ(pending_uploads(), 1u);

    retry_pass(*s);
    EXPECT_EQ(pending_uploads(), 1u) << "held while nothing answers";
    net.set_online(true);
    retry_pass(*s);
    EXPECT_EQ(server_.content(id_), "v2 typed during the outage");
    EXPECT_EQ(pending_uploads(), 0u);
    EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
}

// A refusal is final only from a server that still answers: one that falls
// silent right after refusing (a proxy's answer, a network going down) may
// take the save later.
TEST_F(SaveHandling, a_refusal_followed_by_silence_is_not_final) {
    NetworkSwitch net(server_.port());
    through(net);
    auto s = open("v1");
    server_.fail_once_then("PUT", "/api/file/" + id_ + "/upload", 403, [&] { net.refuse_new_connections(); });
    write_file(s->local_path, "v2");
    save(*s);
    const auto failed = app_.events_named("file-sync-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["final"], false) << failed[0].dump();
    EXPECT_EQ(failed[0]["offline"], true);
    ASSERT_EQ(pending_uploads(), 1u);
    EXPECT_FALSE(app_.state().retry_queue->queue->with([](const auto& q) { return q.front().permanent; }));

    net.set_online(true);
    retry_pass(*s);
    EXPECT_EQ(server_.content(id_), "v2");
}

TEST_F(SaveHandling, a_refusal_for_good_is_final_and_waits_for_a_manual_retry) {
    auto s = open("v1");
    FakeShell shell;
    app_.set_shell(&shell);
    server_.fail("PUT", "/api/file/" + id_ + "/upload", 403, 100, R"({"error":"quota exceeded"})");
    write_file(s->local_path, "v2");
    save(*s);
    const auto failed = app_.events_named("file-sync-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["final"], true) << failed[0].dump();
    EXPECT_TRUE(shell.wait_notifications(1));
    app_.set_shell(nullptr);
    const auto toasts = shell.notifications();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Could not save \"notes.txt\"");
    EXPECT_TRUE(app_.state().retry_queue->queue->with([](const auto& q) { return q.front().permanent; }));
}

TEST_F(SaveHandling, somebody_elses_version_on_the_server_is_never_overwritten) {
    auto s = open("v1");
    server_.set_content(id_, "bob's version");
    write_file(s->local_path, "my version");
    save(*s);
    EXPECT_EQ(server_.content(id_), "bob's version");
    EXPECT_TRUE(s->conflict_pending->load()) << "the session waits for the user's choice";
    const auto conflict = app_.events_named("file-conflict");
    ASSERT_EQ(conflict.size(), 1u);
    EXPECT_EQ(conflict[0]["fileName"], "notes.txt");
    EXPECT_TRUE(conflict[0]["nextVersion"].is_number());
    EXPECT_EQ(event_names(), std::vector<std::string>{"file-conflict"});
}

TEST_F(SaveHandling, a_save_while_the_session_is_not_watching_sends_nothing) {
    auto s = open("v1");
    write_file(s->local_path, "v2");
    s->watching->store(false);
    save(*s);
    EXPECT_FALSE(s->conflict_pending->load()) << "a save is no conflict";
    EXPECT_EQ(server_.content(id_), "v1");
    EXPECT_TRUE(event_names().empty());
}

// A conflict that waits for the user's choice (found at a start, by a save
// or by a retry) outlives the saves that do not reach the server: the close
// detector still keeps the session and the card still shows the conflict. A
// save that reaches the server settles it.
TEST_F(SaveHandling, a_waiting_conflict_stays_through_saves_that_do_not_reach_the_server) {
    struct Case {
        const char* what;
        std::function<void(editor::ActiveSession&)> before;
        bool waits;
    };
    const std::vector<Case> cases = {
        {"not watching", [](editor::ActiveSession& s) { s.watching->store(false); }, true},
        {"the copy away for a moment", [](editor::ActiveSession& s) { fs::remove(s.local_path); }, true},
        {"unchanged since the last sync", [](editor::ActiveSession&) {}, true},
        {"refused by the server",
         [this](editor::ActiveSession& s) {
             write_file(s.local_path, "v2");
             server_.fail("PUT", "/api/file/" + s.file_id + "/upload", 503, 100);
         },
         true},
        {"sent", [](editor::ActiveSession& s) { write_file(s.local_path, "v2"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = open("v1", std::string("notes-") + std::to_string(&c - cases.data()) + ".txt");
        s->conflict_pending->store(true);
        c.before(*s);
        save(*s);
        EXPECT_EQ(s->conflict_pending->load(), c.waits);
        server_.clear_faults();
    }
}

TEST_F(SaveHandling, a_save_made_while_an_upload_runs_is_uploaded_after_it) {
    auto s = open("v1");
    write_file(s->local_path, "v2");
    // An upload of v2 under way (the retry worker, say) holds the file's lock.
    auto lock = api::files::local_file_lock(s->local_path);
    std::unique_lock running(*lock);
    auto later = std::async(std::launch::async, [&] {
        write_file(s->local_path, "v3 saved meanwhile");
        save(*s);
    });
    EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout) << "the save waits for the upload";
    // The running upload sent what it read before the new save.
    write_file(s->local_path, "v2");
    ASSERT_TRUE(transfer::upload_with_block_mode(s->api, id_, "notes.txt", "7", s->local_path, base::new_uuid_v4()));
    cache::set_persisted_synced_hash(kHost, id_, server_.md5_of(id_));
    write_file(s->local_path, "v3 saved meanwhile");
    running.unlock();
    later.get();
    EXPECT_EQ(server_.content(id_), "v3 saved meanwhile");
    EXPECT_EQ(app_.events_named("file-synced").size(), 1u);
}

TEST_F(SaveHandling, a_save_reads_the_file_once_and_the_end_after_it_once_more) {
    FileTimesOverride times;
    times->run_ahead_by(10s);  // the watcher's quiet period lies between the editor's write and the save
    struct Case {
        std::size_t size;
        bool blocks;  // the road the save takes
    };
    const Case cases[] = {
        {3 * 1'048'576 + 100, true}, {200 * 1024, false},  // too small for blocks: sent whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 37 + i / 977) & 0xFF);
        auto s = open(content);
        const std::string put = c.blocks ? "/api/sync/upload/" : "/api/file/" + id_ + "/upload";
        content[c.size / 3 + 5] ^= 0x5A;
        write_file(s->local_path, content);

        const auto reads = api::files::content_reads();
        server_.clear_requests();
        save(*s);
        EXPECT_EQ(server_.content(id_), content);
        EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
        EXPECT_EQ(server_.count_prefix("PUT", put), 1u);
        EXPECT_EQ(api::files::content_reads(), reads + 1)
            << "the check, the upload's MD5, the blocks and the new baseline share one read";

        auto ended =
            app_.state().sessions->with([&](auto& m) { return m.extract(std::string(kHost) + "|" + id_).mapped(); });
        server_.clear_requests();
        editor::end_session(*ended, false, false, clock_);
        // Nothing but a read tells of a write through a shared mapping.
        EXPECT_EQ(api::files::content_reads(), reads + 2) << "the end reads the copy afresh, and sends nothing";
        EXPECT_EQ(server_.count_prefix("PUT", "/api/"), 0u);
        EXPECT_FALSE(server_.is_locked(id_));
    }
}

TEST_F(SaveHandling, saves_after_the_first_hash_no_changed_block_and_learn_its_md5_from_the_server) {
    FileTimesOverride times;
    times->run_ahead_by(10s);  // the watcher's quiet period lies between the editor's write and the save
    std::string content(3 * 1'048'576 + 100, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 53 + i / 1013) & 0xFF);
    auto s = open(content);
    const std::size_t edits[] = {1'048'576 + 70'000, 2 * 1'048'576 + 5, 1'048'576 + 70'000};
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        SCOPED_TRACE(i);
        content[edits[i]] ^= 0x5A;
        write_file(s->local_path, content);
        const auto hashed = api::files::block_md5s_computed();
        server_.clear_requests();
        save(*s);
        EXPECT_EQ(server_.content(id_), content);
        EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
        EXPECT_EQ(server_.count_prefix("PUT", "/api/sync/upload/"), 1u);
        if (i > 0) {
            EXPECT_EQ(api::files::block_md5s_computed(), hashed) << "the changed block is not hashed";
        }
        auto known = api::files::remembered_content(s->local_path);
        ASSERT_TRUE(known);
        EXPECT_EQ(known->block_md5s, blockmode::block_md5_list(s->local_path, 1).value()) << "learnt from the server";
    }
}

// Changes whose file times look like those the save's read saw: a rewrite
// of the same length that puts the modification time back (as cp -p, rsync
// -t or an editor that keeps times do) in the tick of that read, within the
// rounding of a file system not known to keep nanoseconds, or later; a file
// of the same length renamed onto the path; a write through a shared
// mapping. A write in the same tick or within the rounding leaves the
// file's stamp as it was, which a store into a mapped page already written
// does here on any file system. Each change reaches the server by its save,
// or by the end when nothing but a read shows it, and a Finish then keeps
// nothing unsent.
TEST_F(SaveHandling, changes_the_file_times_hide_reach_the_server_by_their_save_or_the_finish) {
    using namespace std::chrono;
    constexpr std::int64_t kSecond = 1'000'000'000;
    constexpr std::size_t kAt = 200'000;  // where both changes lie
    enum class Change { KeepingTheStamp, InPlaceTimePutBack, RenamedOnto };
    struct Case {
        const char* what;
        bool fine;                 // the file system keeps nanoseconds
        bool saved_time_put_back;  // the save's write put the modification time back
        std::int64_t read_after;   // the save's read begins this long after that write
        Change next;
        bool seen_by_its_save;  // otherwise only the end's read sees it
    } cases[] = {
        {"a rewrite putting the time back, in the tick of the save's read", true, true, 0, Change::KeepingTheStamp,
         true},
        {"a rewrite within two seconds of the save's read, on a coarse clock", false, false, kSecond,
         Change::KeepingTheStamp, true},
        {"a rewrite putting the time back, on a fine clock", true, true, 10 * kSecond, Change::InPlaceTimePutBack,
         true},
        {"a file renamed onto the path with the time put back", true, true, 10 * kSecond, Change::RenamedOnto, true},
        {"a store through a mapping after the save", true, false, 10 * kSecond, Change::KeepingTheStamp, false},
    };
    FileTimesOverride times;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string content(300 * 1024, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 41 + i / 811) & 0xFF);
        times->run_ahead_by(0s);
        auto s = open(content, "case" + std::to_string(&c - cases) + ".txt");
        const fs::path p = s->local_path;

        std::optional<MappedFile> mapped;
        mapped.emplace(p);
        mapped->touch(kAt);
        content.replace(kAt, 7, "saved 1");
        mapped->store(kAt, "saved 1");
        const auto modified = fs::last_write_time(p);
        if (c.saved_time_put_back) fs::last_write_time(p, modified - 1h);
        times->set_fine(c.fine);
        times->stop_at(change_time_ns(p) + c.read_after);
        save(*s);
        ASSERT_EQ(server_.content(id_), content);

        content.replace(kAt, 7, "saved 2");
        switch (c.next) {
            case Change::KeepingTheStamp:
                mapped->store(kAt, "saved 2");
                break;
            case Change::InPlaceTimePutBack: {
                const auto was = fs::last_write_time(p);
                std::fstream(p, std::ios::in | std::ios::out | std::ios::binary).seekp(kAt).write("saved 2", 7);
                fs::last_write_time(p, was);
                break;
            }
            case Change::RenamedOnto: {
                const fs::path beside = p.string() + ".new";
                write_file(beside, content);
                fs::last_write_time(beside, fs::last_write_time(p));
                fs::rename(beside, p);
                break;
            }
        }
        mapped.reset();
        server_.clear_requests();
        save(*s);
        EXPECT_EQ(server_.content(id_) == content, c.seen_by_its_save);

        editor::stop_vadu_session(app_, id_, url());
        EXPECT_TRUE(server_.content(id_) == content) << "the Finish sent what the save could not see";
        EXPECT_FALSE(record(id_)) << "nothing kept for a later start";
        EXPECT_EQ(pending_uploads(), 0u);
        EXPECT_FALSE(live(id_));
    }
}

// A store through a shared mapping moves no time: only a read shows it. A
// retry that reads the copy and finds the server holding it already (the
// answer to its upload was lost), by the worker or by the user's Retry, or
// that meets a colleague's version the user then overwrites, leaves the
// content memory with what it read: a later save of nothing new sends
// nothing, and one that takes the text back to what it was before is sent,
// not taken for the baseline.
TEST_F(SaveHandling, after_a_mapped_store_read_by_a_retry_or_an_overwrite_the_next_saves_go_by_the_file) {
    enum class Road { Worker, UsersRetry, Overwrite };
    const struct {
        const char* what;
        Road road;
    } cases[] = {
        {"the retry worker finds it on the server", Road::Worker},
        {"the user's Retry finds it on the server", Road::UsersRetry},
        {"the retry meets a colleague's version, which the user overwrites", Road::Overwrite},
    };
    constexpr std::size_t kAt = 20'000;
    FileTimesOverride times;
    times->run_ahead_by(10s);  // every read here is older than the file's times
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string content(64 * 1024, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 29 + i / 701) & 0xFF);
        auto s = open(content, "mapped" + std::to_string(&c - cases) + ".txt");
        const fs::path p = s->local_path;
        std::string before;
        {
            MappedFile mapped(p);
            mapped.touch(kAt);
            content.replace(kAt, 7, "saved 1");
            mapped.store(kAt, "saved 1");
            save(*s);
            ASSERT_TRUE(server_.content(id_) == content);
            before = content;
            content.replace(kAt, 7, "saved 2");
            mapped.store(kAt, "saved 2");
        }
        if (c.road == Road::Overwrite)
            server_.modify_by_other_user(id_, "theirs");
        else
            server_.set_content(id_, content);
        retry_queue::queue_failed_upload(s->retry_queue, kHost, id_, s->file_name, "7", p, s->api, false);
        switch (c.road) {
            case Road::Worker:
                retry_pass(*s);
                break;
            case Road::UsersRetry:
                ASSERT_TRUE(retry_queue::retry_pending_upload(s->retry_queue, s->api, app_, kHost, id_, clock_));
                break;
            case Road::Overwrite:
                retry_pass(*s);
                ASSERT_TRUE(s->conflict_pending->load());
                ASSERT_TRUE(editor::resolve_conflict_overwrite(app_, id_, url(), clock_));
                break;
        }
        ASSERT_TRUE(server_.content(id_) == content);

        server_.clear_requests();
        save(*s);
        EXPECT_EQ(server_.count_prefix("PUT", "/api/"), 0u) << "the server has what the file holds";
        write_file(p, before);
        save(*s);
        EXPECT_TRUE(server_.content(id_) == before) << "the text taken back reached the server";
        EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
    }
}

// An editor that keeps a backup renames the file aside and writes the new
// one later; a save noticed in between finds no file under the name.
TEST_F(SaveHandling, a_save_that_finds_the_name_empty_sends_nothing_and_the_new_file_is_the_save) {
    auto s = open("v1");
    fs::rename(s->local_path, s->local_path.string() + "~");
    server_.clear_requests();
    save(*s);
    EXPECT_EQ(server_.count_prefix("PUT", "/api/file/"), 0u);
    EXPECT_TRUE(event_names().empty()) << "neither a failure nor an upload to show";
    EXPECT_EQ(pending_uploads(), 0u) << "nothing to retry";
    EXPECT_FALSE(s->conflict_pending->load());
    EXPECT_FALSE(log_.contains("Upload failed"));

    write_file(s->local_path, "v2 written after the backup");
    save(*s);
    EXPECT_EQ(server_.content(id_), "v2 written after the backup");
    EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_));
    EXPECT_EQ(event_names(), (std::vector<std::string>{"file-uploading", "file-synced"}));
    EXPECT_EQ(pending_uploads(), 0u);
}

// The same editor moving the file aside while its upload runs, whole or as
// blocks: the bytes already read go out whole, and only the check after the
// send finds no file. The server then holds this save, and a later save must
// not take it for somebody else's version.
TEST_F(SaveHandling, a_file_moved_aside_while_it_is_sent_is_synced_and_the_next_save_is_no_conflict) {
    struct Case {
        const char* name;
        std::size_t size;  // whole upload below 256 KiB, block mode from there
    };
    for (const Case& c : {Case{"whole.txt", 200 * 1024}, Case{"blocks.txt", 300 * 1024}}) {
        SCOPED_TRACE(c.name);
        auto s = open("v1", c.name);
        // Bytes that no block of the server's copy matches, so that the block
        // body carries them all: two to three seconds at the rate below.
        std::string v2(c.size, '\0');
        for (std::size_t i = 0; i < v2.size(); ++i) v2[i] = static_cast<char>((i * 2654435761u) >> 13);
        write_file(s->local_path, v2);
        server_.set_transfer_rate(100 * 1024);
        auto saving = std::async(std::launch::async, [&] { save(*s); });
        // Moved aside once the upload is sending the file.
        ASSERT_TRUE(eventually(
            [&] {
                for (const auto& p : app_.events_named("file-upload-progress"))
                    if (p["fileId"] == id_ && p["transferred"].get<std::uint64_t>() > 0) return true;
                return false;
            },
            10s));
        fs::rename(s->local_path, s->local_path.string() + "~");
        saving.get();
        server_.set_transfer_rate(0);
        EXPECT_TRUE(server_.content(id_) == v2) << "the send went on from the moved file";
        EXPECT_EQ(record(id_)->last_synced_hash, server_.md5_of(id_)) << "the server holds this save";
        EXPECT_EQ(pending_uploads(), 0u);
        EXPECT_TRUE(app_.events_named("file-sync-failed").empty());
        EXPECT_FALSE(s->conflict_pending->load());

        write_file(s->local_path, "v3 written after the backup");
        save(*s);
        EXPECT_EQ(server_.content(id_), "v3 written after the backup");
        EXPECT_TRUE(app_.events_named("file-conflict").empty());
        EXPECT_FALSE(s->conflict_pending->load());
        EXPECT_EQ(pending_uploads(), 0u);
    }
}

}  // namespace
}  // namespace kestro_vadu::testing

// The real agent, editing a file in our test editor under Xvfb, killed with
// SIGKILL at a chosen point, the editor closed meanwhile, then started
// again: the edit the user saved
// reaches the server (or waits in the recovery report), the report says
// "sent" exactly when the next start had to send it, and the killed run's
// server lock is released. A recovery that is itself killed leaves its work
// to the start after it. The points cover a large file on the block road, a
// second save pending behind a sent one, an answer the agent never read,
// the lock and unlock, a document left open in the editor across the
// restart, and a block download rebuilding a large cached copy; each kill
// is checked to have landed where its point says, and no trial leaves an
// extra file on the server or a work file in the data folder.

#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <random>
#include <span>

#include "base/md5.h"
#include "road_fixture.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 90s;  // sanitizer builds start WebKit slowly
// Transfers at this rate take about 3 s for the trial's file.
constexpr std::uint64_t kRate = 32'768;
constexpr std::size_t kFileSize = 96 * 1024;
constexpr auto kTransfer = 3000ms;
// A kill drawn up to this long before a transfer's end finds it under way.
constexpr auto kMargin = 500ms;
// A file for the block road (from 256 KiB), and the part of it a save
// rewrites; at this rate its block body takes about 2 s, after a sync check
// that answers in 1 s.
constexpr std::size_t kLargeFileSize = 3 * 1024 * 1024;
constexpr std::size_t kLargeEdit = 384 * 1024;
constexpr std::uint64_t kBlockRate = 196'608;
constexpr auto kSyncCheck = 1000ms;
constexpr auto kBlockBody = 2000ms;
// A cached copy large enough that rebuilding it from the cached blocks and
// the fetched ranges takes a while (a tenth of a second or so), so that a
// kill can land anywhere in it.
constexpr std::size_t kRebuiltFileSize = 48 * 1024 * 1024;

enum class Point {
    Download,
    AfterSave,
    Upload,
    FinalSync,
    Recovery,
    BlockUpload,
    SecondSave,
    AnswerLost,
    Lock,
    Unlock,
    StillOpen,
    CachedCopy,
};
constexpr int kPoints = 12;

const char* point_name(Point p) {
    switch (p) {
        case Point::Download:
            return "during the download";
        case Point::AfterSave:
            return "after a save, before its upload";
        case Point::Upload:
            return "during the upload";
        case Point::FinalSync:
            return "during the final sync";
        case Point::Recovery:
            return "during the next start's recovery";
        case Point::BlockUpload:
            return "during the sync check or block upload of a large file";
        case Point::SecondSave:
            return "with a second save pending behind a sent one";
        case Point::AnswerLost:
            return "between the server's answer and the registry update";
        case Point::Lock:
            return "during the lock";
        case Point::Unlock:
            return "during the unlock";
        case Point::StillOpen:
            return "with the document still open across the restart";
        case Point::CachedCopy:
            return "while a block download rebuilds a large cached copy";
    }
    return "";
}

std::size_t count_from_env(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<std::size_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

// A text of about `size` bytes (96 KiB by default), different for every
// trial and version.
std::string file_text(const std::string& what, int trial, std::size_t size = kFileSize) {
    std::string out;
    const std::string line = what + " of trial " + std::to_string(trial) + ": the quick brown fox jumps\n";
    while (out.size() < size) out += line;
    return out;
}

// The large file with its first part rewritten: a save the block road
// sends as a delta.
std::string large_edit(const std::string& original, int trial) {
    return file_text("saved", trial, kLargeEdit) + original.substr(kLargeEdit);
}

std::string md5_hex(const std::string& data) {
    return base::md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// Often enough to catch a rebuild at the share of it a trial aims at.
constexpr auto kRebuildPoll = 200us;

// The work file of a rebuild in the folder, while there is one.
std::optional<fs::path> rebuild_file_in(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".rebuild") return it->path();
    return std::nullopt;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool ends_with(const std::string& s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// What the agent writes on its way and must not leave behind once its work
// is done: a rebuild's ".NAME.rebuild", the block road's
// "STEM.tmp_blockmode" and "STEM.tmp_empty", a download's ".NAME.download",
// the registry's, the identity's and the settings' ".tmp".
std::vector<std::string> work_files_in(const fs::path& data_folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(data_folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".rebuild") != std::string::npos || ends_with(name, ".tmp_blockmode") ||
            ends_with(name, ".tmp_empty") || ends_with(name, ".download") || ends_with(name, ".tmp"))
            out.push_back(fs::relative(it->path(), data_folder).string());
    }
    return out;
}

// The file's baseline in the agent's registry; none when it has no record.
std::optional<std::string> registry_baseline_of(const DesktopSession& desk, const std::string& id) {
    const fs::path registry = desk.data_folder() / "active_sessions.json";
    if (!fs::exists(registry)) return std::nullopt;
    auto doc = nlohmann::json::parse(read_file(registry), nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find("127.0.0.1|" + id);
    if (it == doc.end()) return std::nullopt;
    auto hash = it->find("last_synced_hash");
    return hash != it->end() && hash->is_string() ? hash->get<std::string>() : std::string();
}

// One of the independent streams of random numbers a seed gives.
std::mt19937 random_stream(unsigned seed, unsigned stream) {
    std::seed_seq seq{seed, stream};
    return std::mt19937(seq);
}

class CrashTrial {
public:
    // The trial's moments come from a stream of their own: the random run
    // draws its points from another, so a moment never follows from the
    // value that chose its point.
    explicit CrashTrial(unsigned seed) : rng_(random_stream(seed, 1)) {
        road_.store_account();
        road_.register_default("kv-test-editor.desktop", "Kestro Test Editor", std::string(KV_TEST_EDITOR) + " %f",
                               "text/plain");
    }

    void run(Point point) {
        ++trial_;
        SCOPED_TRACE(::testing::Message() << "trial " << trial_ << ", killed " << point_name(point));
        if (point == Point::StillOpen) return run_still_open();
        if (point == Point::CachedCopy) return run_cached_copy();
        auto& server = road_.server();
        auto& desk = road_.desk();
        const std::string name = "trial-" + std::to_string(trial_) + ".txt";
        const bool large = point == Point::BlockUpload;
        const std::string original = file_text("original", trial_, large ? kLargeFileSize : kFileSize);
        id_ = server.add_file(name, "7", original);
        names_.push_back(name);
        const fs::path local = road_.cache_path(id_, name);
        EditorControl editor(road_.control_dir(), name);
        std::optional<std::string> saved;
        int run = 1;

        server.set_transfer_rate(point == Point::Download ? kRate : 0);
        // The server acts on the lock, then the agent dies before it reads
        // the answer.
        if (point == Point::Lock) server.before_answer("PUT", "/api/lock/" + id_, [this] { kill_agent(); });
        Child agent = start(run, true, point == Point::FinalSync, false);
        agent_pid_ = agent.pid();
        if (point == Point::Lock) {
            ASSERT_TRUE(agent.wait_exit(kStart)) << desk.log_text();
            ASSERT_TRUE(editor.ready(20s));
        } else if (point == Point::Download) {
            const fs::path temp = local.parent_path() / ("." + name + ".download");
            ASSERT_TRUE(eventually([&] { return fs::exists(temp); }, kStart)) << desk.log_text();
            pause_up_to(kTransfer - kMargin);
        } else {
            ASSERT_TRUE(desk.wait_for_log(tag(run) + " started ", kStart)) << desk.log_text();
            ASSERT_TRUE(editor.ready(20s));
            ASSERT_TRUE(server.is_locked(id_));
            saved = large ? large_edit(original, trial_) : file_text("saved", trial_);
            const fs::path source = desk.root() / (name + ".saved");
            write_file(source, *saved);
            if (point == Point::SecondSave) {
                // The first save reaches the server; the second is the one
                // that must win.
                ASSERT_TRUE(editor.send("copy-from " + source.string()));
                ASSERT_TRUE(desk.wait_for_log(tag(run) + " event file-synced", 30s)) << desk.log_text();
                saved = file_text("saved again", trial_);
                write_file(source, *saved);
                server.set_transfer_rate(kRate);
            }
            if (large) {
                server.set_transfer_rate(kBlockRate);
                server.set_sync_check_delay(kSyncCheck);
            }
            if (point == Point::AnswerLost)
                server.before_answer("PUT", "/api/file/" + id_ + "/upload", [this] { kill_agent(); });
            if (point == Point::Upload || point == Point::FinalSync) server.set_transfer_rate(kRate);
            // The save's own upload fails, so that the user's stop makes the
            // final sync send it.
            if (point == Point::FinalSync) server.fail("PUT", "/api/file/" + id_ + "/upload", 500, 3);
            ASSERT_TRUE(editor.send("copy-from " + source.string()));
            if (point == Point::AfterSave || point == Point::Recovery) {
                pause_up_to(1500ms);  // the save waits 2 s for quiet
            } else if (point == Point::SecondSave) {
                pause_up_to(2000ms + kTransfer - kMargin);  // the quiet, then the upload
            } else if (point == Point::AnswerLost) {
                ASSERT_TRUE(agent.wait_exit(30s)) << desk.log_text();
            } else if (point == Point::Unlock) {
                ASSERT_TRUE(desk.wait_for_log(tag(run) + " event file-synced", 30s)) << desk.log_text();
                // The unlock either never reaches the server or is carried
                // out without the agent reading its answer.
                if (coin_(rng_) == 0)
                    server.fail_once_then("DELETE", "/api/lock/" + id_, 503, [this] { kill_agent(); });
                else
                    server.before_answer("DELETE", "/api/lock/" + id_, [this] { kill_agent(); });
                ASSERT_TRUE(editor.send("quit"));
                ASSERT_TRUE(agent.wait_exit(90s)) << desk.log_text();
            } else if (large) {
                ASSERT_TRUE(desk.wait_for_log("[SESSION] File modified, uploading " + id_, 20s)) << desk.log_text();
                pause_up_to(kSyncCheck + kBlockBody - kMargin);
            } else if (point == Point::Upload) {
                ASSERT_TRUE(desk.wait_for_log("[SESSION] File modified, uploading " + id_, 20s)) << desk.log_text();
                pause_up_to(kTransfer - kMargin);
            } else {
                ASSERT_TRUE(desk.wait_for_log(
                    "[SESSION] " + name + " holds changes the server does not have — syncing before close", 30s))
                    << desk.log_text();
                pause_up_to(kTransfer - kMargin);
            }
        }
        // At the server's moments the server has killed it already.
        if (agent.running()) kill_now(agent);
        agent_pid_ = -1;
        expect_killed_inside(point, local, original, saved);
        server.clear_faults();
        server.set_sync_check_delay(0ms);
        ForeignProcess editor_guard(editor.pid());
        // The user closes the document while the agent is away, so the next
        // start recovers the session as an ended one (a document left open
        // is taken up again instead: a trial of its own). At the unlock the
        // editor has quit already, before a download it never started.
        if (point != Point::Download && point != Point::Unlock) {
            ASSERT_TRUE(editor.send("quit"));
            ASSERT_TRUE(editor_guard.wait_gone(20s));
        }

        if (point == Point::Recovery) {
            server.set_transfer_rate(kRate);
            Child recovering = start(++run, false, false, false);
            ASSERT_TRUE(desk.wait_for_log("[RECOVERY] File " + id_ + " modified locally but not synced", kStart))
                << desk.log_text();
            pause_up_to(kTransfer - kMargin);
            kill_now(recovering);
            expect_something_left_to_send(*saved, "the recovery's upload");
        }
        server.set_transfer_rate(0);

        // What the dead run left decides what the next start reports.
        const auto baseline = registry_baseline();
        if (saved && server.content(id_) != *saved) {
            ASSERT_TRUE(baseline) << "an edit the server lacks is known to the registry";
        }
        const bool must_send = saved && baseline && *baseline != md5_hex(*saved);
        ++(must_send ? sent_at_restart_ : nothing_left_)[static_cast<int>(point)];

        ++run;
        Child next = start(run, point == Point::Download, false, true);
        if (point == Point::Lock) {
            EXPECT_TRUE(eventually([&] { return !server.is_locked(id_) && !registry_baseline(); }, 60s))
                << "locked " << server.is_locked(id_) << "\n"
                << desk.log_text();
        } else if (point == Point::Download) {
            // The cut download leaves nothing that spoils the next one.
            ASSERT_TRUE(desk.wait_for_log(tag(run) + " started ", kStart)) << desk.log_text();
            EXPECT_EQ(read_file(local), original);
            EXPECT_FALSE(fs::exists(local.parent_path() / ("." + name + ".download")));
            ASSERT_TRUE(editor.ready(20s));
            ForeignProcess second_editor(editor.pid());
            ASSERT_TRUE(editor.send("quit"));
            EXPECT_TRUE(desk.wait_for_log(tag(run) + " event session-ended", 60s)) << desk.log_text();
        } else {
            EXPECT_TRUE(eventually(
                [&] { return server.content(id_) == *saved && !server.is_locked(id_) && !registry_baseline(); }, 60s))
                << "on the server: " << server.content(id_).substr(0, 40) << ", locked " << server.is_locked(id_)
                << "\n"
                << desk.log_text();
            if (must_send) {
                EXPECT_TRUE(eventually([&] { return reported_status(run) == "sent"; }, 20s))
                    << "the report: " << reported_status(run);
            } else {
                std::this_thread::sleep_for(1500ms);
                EXPECT_EQ(reported_status(run), "") << "nothing was left to send";
            }
            (void)editor.send("quit");
        }
        EXPECT_FALSE(server.is_locked(id_));
        EXPECT_TRUE(server.content(id_) == saved.value_or(original))
            << "on the server: " << server.content(id_).substr(0, 40);
        if (large) {
            EXPECT_GT(server.count_prefix("PUT", "/api/sync/upload/"), 0u) << "the block road was taken";
        }
        next.stop();
        expect_nothing_extra();
    }

    // How many trials at each point found the edit to send at the restart,
    // and how many found it on the server already; for the rebuilt copy, how
    // many were killed after the rename over the working copy and how many
    // before.
    std::string summary() const {
        std::string out;
        for (int p = 0; p < kPoints; ++p) {
            if (sent_at_restart_[p] + nothing_left_[p] == 0) continue;
            out += std::string(point_name(static_cast<Point>(p))) + ": " + std::to_string(sent_at_restart_[p]);
            out += static_cast<Point>(p) == Point::CachedCopy
                       ? " after the rename, " + std::to_string(nothing_left_[p]) + " before it\n"
                       : " sent at the restart, " + std::to_string(nothing_left_[p]) + " with nothing left to send\n";
        }
        return out;
    }

private:
    // The document stays open in the editor while the agent is killed, or
    // quits on SIGTERM, at a moment drawn around a save: the next start takes
    // the session up again, so the save reaches the server, so does a save
    // made after the restart, and the editor's exit unlocks, with no extra
    // file on the server.
    void run_still_open() {
        auto& server = road_.server();
        auto& desk = road_.desk();
        const int signal = std::uniform_int_distribution<int>(0, 1)(rng_) == 0 ? SIGTERM : SIGKILL;
        const auto pause =
            std::chrono::milliseconds(std::uniform_int_distribution<long>(0, (kTransfer + 2000ms).count())(rng_));
        SCOPED_TRACE(::testing::Message()
                     << (signal == SIGTERM ? "SIGTERM" : "SIGKILL") << " " << pause.count() << " ms after the save");
        const std::string name = "open-" + std::to_string(trial_) + ".txt";
        id_ = server.add_file(name, "7", file_text("original", trial_));
        names_.push_back(name);
        const std::size_t files = server.file_ids().size();
        EditorControl editor(road_.control_dir(), name);
        const auto save = [&](const std::string& text) {
            const fs::path source = desk.root() / (name + ".source");
            write_file(source, text);
            return editor.send("copy-from " + source.string());
        };
        const std::string saved = file_text("saved", trial_);
        {
            Child agent = road_.start_agent(id_);
            // The page of every such run says "road started" once.
            ASSERT_TRUE(desk.wait_for_log("road started ", kStart, ++still_open_)) << desk.log_text();
            ASSERT_TRUE(editor.ready(20s));
            ASSERT_TRUE(server.is_locked(id_));
            server.set_transfer_rate(kRate);
            ASSERT_TRUE(save(saved));
            std::this_thread::sleep_for(pause);
            ::kill(agent.pid(), signal);
            ASSERT_TRUE(agent.wait_exit(30s));
        }
        server.set_transfer_rate(0);
        ++(server.content(id_) == saved ? nothing_left_ : sent_at_restart_)[static_cast<int>(Point::StillOpen)];
        ForeignProcess editor_guard(editor.pid());
        ASSERT_FALSE(editor_guard.gone());

        Child again = road_.start_agent_resuming();
        ASSERT_TRUE(road_.wait_taken_up_again(id_, kStart)) << desk.log_text();
        // Sent, and known to be: an upload the stopped run gave up on may still
        // land on the server, which the next save must not take for a
        // colleague's version.
        EXPECT_TRUE(
            eventually([&] { return server.content(id_) == saved && registry_baseline() == md5_hex(saved); }, 60s))
            << desk.log_text();
        EXPECT_TRUE(server.is_locked(id_));
        const std::string after = file_text("saved after the restart", trial_);
        ASSERT_TRUE(save(after));
        EXPECT_TRUE(eventually([&] { return server.content(id_) == after; }, 30s)) << desk.log_text();
        ASSERT_TRUE(editor.send("quit"));
        EXPECT_TRUE(eventually([&] { return !server.is_locked(id_); }, 60s)) << desk.log_text();
        EXPECT_EQ(server.content(id_), after);
        EXPECT_EQ(server.file_ids().size(), files);
        again.stop();
        expect_nothing_extra();
    }

    // A large copy cached in sync and a colleague's new version of its first
    // part on the server: the next edit's block download rebuilds the copy
    // from its cached blocks and the ranges it fetches, then renames the
    // result over the working copy. The agent is killed at a moment drawn
    // across the rebuild, before it opens the editor.
    // The start after it opens the colleague's version and sends nothing.
    void run_cached_copy() {
        auto& server = road_.server();
        auto& desk = road_.desk();
        const std::string name = "cached-" + std::to_string(trial_) + ".txt";
        const std::string original = file_text("original", trial_, kRebuiltFileSize);
        id_ = server.add_file(name, "7", original);
        names_.push_back(name);
        const fs::path local = road_.cache_path(id_, name);
        const auto editor_status = road_.control_dir() / (name + ".log");
        int run = 1;
        {
            EditorControl editor(road_.control_dir(), name);
            Child first = start(run, true, false, false);
            ASSERT_TRUE(desk.wait_for_log(tag(run) + " started ", kStart)) << desk.log_text();
            ASSERT_TRUE(editor.ready(20s));
            ForeignProcess guard(editor.pid());
            ASSERT_TRUE(editor.send("quit"));
            ASSERT_TRUE(desk.wait_for_log(tag(run) + " event session-ended", 60s)) << desk.log_text();
            ASSERT_TRUE(eventually([&] { return !server.is_locked(id_) && !registry_baseline(); }, 30s));
            first.stop();
        }
        ASSERT_TRUE(read_file(local) == original) << "the copy stays cached";
        fs::remove(editor_status);

        const std::string theirs = file_text("theirs", trial_, kLargeEdit) + original.substr(kLargeEdit);
        server.modify_by_other_user(id_, theirs);
        const ino_t cached = inode_of(local);
        const std::string opening = "[SESSION] Opening " + name + " in native app";
        const std::size_t opened = desk.log_count(opening);
        // The moment, as the share of the rebuild written when the agent is
        // killed. Near the end the kill may come after the renames that put
        // the new copy in place, which follow the last write within a
        // millisecond; an aim past that would come after the editor opens.
        const double goal = std::uniform_real_distribution<double>(0, 1)(rng_);
        SCOPED_TRACE(::testing::Message() << "killed at " << goal << " of the rebuild");
        {
            Child agent = start(++run, true, false, false);
            // The rebuild writes its work file beside the working copy, front
            // to back, then renames it over the working copy.
            std::optional<fs::path> work;
            ASSERT_TRUE(eventually([&] { return (work = rebuild_file_in(local.parent_path())).has_value(); }, kStart,
                                   kRebuildPoll))
                << desk.log_text();
            const auto target = static_cast<std::uintmax_t>(goal * kRebuiltFileSize);
            std::error_code ec;
            ASSERT_TRUE(eventually([&] { return fs::file_size(*work, ec) >= target || ec; }, 30s, kRebuildPoll));
            kill_now(agent);
        }
        server.clear_faults();
        EXPECT_EQ(desk.log_count(opening), opened) << "killed after it opened the editor\n" << desk.log_text();
        const bool replaced = inode_of(local) != cached;
        ++(replaced ? sent_at_restart_ : nothing_left_)[static_cast<int>(Point::CachedCopy)];
        EXPECT_EQ(read_file(local) == theirs, replaced) << "the working copy is either copy, whole";

        server.clear_requests();
        EditorControl editor(road_.control_dir(), name);
        Child next = start(++run, true, false, true);
        ASSERT_TRUE(desk.wait_for_log(tag(run) + " started ", kStart)) << desk.log_text();
        ASSERT_TRUE(editor.ready(20s));
        ForeignProcess guard(editor.pid());
        EXPECT_TRUE(read_file(local) == theirs) << "the colleague's version is what opens";
        ASSERT_TRUE(editor.send("quit"));
        EXPECT_TRUE(desk.wait_for_log(tag(run) + " event session-ended", 60s)) << desk.log_text();
        EXPECT_TRUE(eventually([&] { return !server.is_locked(id_) && !registry_baseline(); }, 30s));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(reported_status(run), "") << "nothing was left to send";
        EXPECT_EQ(server.count("PUT", "/api/file/" + id_ + "/upload") + server.count_prefix("PUT", "/api/sync/upload/"),
                  0u)
            << "nothing was sent";
        EXPECT_TRUE(server.content(id_) == theirs);
        next.stop();
        expect_nothing_extra();
    }

    std::string tag(int run) const { return "trial " + std::to_string(trial_) + " run " + std::to_string(run); }

    void pause_up_to(std::chrono::milliseconds most) {
        std::uniform_int_distribution<long> d(0, most.count());
        std::this_thread::sleep_for(std::chrono::milliseconds(d(rng_)));
    }

    // Run by the server at the moment a trial chose: the agent dies before
    // it reads the answer.
    void kill_agent() {
        if (agent_pid_ > 0 && ::kill(agent_pid_, SIGKILL) == 0) killed_by_server_ = true;
    }

    // The kill came where the point says, or the trial tried nothing of it.
    // Called once the killed agent is gone; an upload whose whole body had
    // left it is still applied by the server, so the server is given a moment.
    void expect_killed_inside(Point point, const fs::path& local, const std::string& original,
                              const std::optional<std::string>& saved) {
        auto& server = road_.server();
        std::this_thread::sleep_for(300ms);
        switch (point) {
            case Point::Download:
                EXPECT_FALSE(fs::exists(local)) << "killed after the download had ended";
                break;
            case Point::AfterSave:
            case Point::Recovery:
                EXPECT_EQ(server.content(id_), original) << "killed after the save's upload";
                break;
            case Point::Upload:
            case Point::FinalSync:
            case Point::BlockUpload:
                expect_something_left_to_send(*saved, point_name(point));
                break;
            case Point::SecondSave:
                expect_something_left_to_send(*saved, "the second save");
                EXPECT_NE(server.content(id_), original) << "killed before the first save was sent";
                break;
            case Point::AnswerLost:
                EXPECT_TRUE(killed_by_server_) << "not killed by the upload's answer";
                EXPECT_EQ(server.content(id_), *saved) << "the server did not take the upload";
                break;
            case Point::Lock:
                EXPECT_TRUE(killed_by_server_) << "not killed by the lock's answer";
                EXPECT_TRUE(server.is_locked(id_)) << "the server did not take the lock";
                break;
            case Point::Unlock:
                EXPECT_TRUE(killed_by_server_) << "not killed by the unlock";
                break;
            case Point::StillOpen:
            case Point::CachedCopy:
                break;  // checked where they are killed
        }
        killed_by_server_ = false;
    }

    void expect_something_left_to_send(const std::string& saved, const char* what) {
        EXPECT_NE(road_.server().content(id_), saved) << what << ": killed after the server had it all";
    }

    // No file on the server but the trials' own, in any folder, and no work
    // file of the agent's left in its data folder.
    void expect_nothing_extra() {
        auto& server = road_.server();
        EXPECT_EQ(server.file_ids().size(), names_.size()) << "no file but the trials' own";
        EXPECT_EQ(server.names_in("7"), sorted(names_));
        EXPECT_EQ(work_files_in(road_.desk().data_folder()), std::vector<std::string>{}) << "work files left behind";
    }

    static std::vector<std::string> sorted(std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        return names;
    }

    static void kill_now(Child& agent) {
        ::kill(agent.pid(), SIGKILL);
        ASSERT_TRUE(agent.wait_exit(10s));
    }

    // The page of one run: it reports the events it receives, starts the
    // trial's edit, stops the session when its save fails, or reads the
    // recovery report whenever it changes.
    Child start(int run, bool start_edit, bool stop_on_failure, bool report) {
        const std::string url = road_.server().base_url();
        const fs::path script =
            road_.desk().root() / ("trial-" + std::to_string(trial_) + "-" + std::to_string(run) + ".js");
        std::ofstream(script) << "const TAG = '" << tag(run) << "', FILE = '" << id_ << "', URL = '" << url
                              << "', START = " << start_edit << ", STOP = " << stop_on_failure
                              << ", REPORT = " << report << ";\n"
                              << R"JS(
(async () => {
  const k = window.__KV_INTERNALS__;
  const say = (m) => k.invoke('log_ui', { level: 'warn', message: TAG + ' ' + m });
  for (const name of ['file-synced', 'file-sync-failed', 'file-uploading', 'session-ended', 'recovery-report']) {
    await k.listen(name, (p) => say('event ' + name + ' ' + JSON.stringify(p)));
  }
  if (STOP) {
    await k.listen('file-sync-failed', (p) => {
      k.invoke('stop_vadu_session', { fileId: p.fileId, platformUrl: URL }).then(() => say('stopped'));
    });
  }
  if (REPORT) {
    (async () => {
      let last = null;
      for (;;) {
        const text = JSON.stringify(await k.invoke('get_recovery_report', {}));
        if (text !== last) { await say('report ' + text); last = text; }
        await new Promise((r) => setTimeout(r, 300));
      }
    })();
  }
  if (!START) return;
  for (let i = 0; i < 600; i++) {
    try {
      const r = await k.invoke('start_vadu_session', { fileId: FILE, folderId: '7', platformUrl: URL });
      await say('started ' + JSON.stringify(r));
      return;
    } catch (e) {
      if (!String(e).startsWith('No paired account')) { await say('failed ' + e); return; }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
})();
)JS";
        return road_.start_agent_with_page(script);
    }

    // The trial file's baseline in the registry; none when it has no record.
    std::optional<std::string> registry_baseline() { return registry_baseline_of(road_.desk(), id_); }

    // The status of the trial file in the last report the run's page read.
    std::string reported_status(int run) {
        const std::string log = road_.desk().log_text();
        const std::string marker = tag(run) + " report ";
        const auto at = log.rfind(marker);
        if (at == std::string::npos) return "";
        const auto begin = at + marker.size();
        auto report = nlohmann::json::parse(log.substr(begin, log.find('\n', begin) - begin), nullptr, false);
        if (!report.is_array()) return "";
        for (const auto& e : report)
            if (e.value("fileId", "") == id_) return e.value("status", "?");
        return "";
    }

    RoadDesktop road_;
    std::mt19937 rng_;
    int trial_ = 0;
    std::size_t still_open_ = 0;  // trials with the document left open
    std::string id_;
    std::array<int, kPoints> sent_at_restart_{}, nothing_left_{};
    std::uniform_int_distribution<int> coin_{0, 1};
    std::atomic<pid_t> agent_pid_{-1};
    std::atomic<bool> killed_by_server_{false};
    std::vector<std::string> names_;
};

unsigned seed_from_env() {
    const std::size_t seed = count_from_env("KV_CRASH_TRIAL_SEED", std::random_device{}());
    std::cout << "crash trial seed " << seed << "\n";
    return static_cast<unsigned>(seed);
}

void trials_at(Point point) {
    CrashTrial trial(seed_from_env());
    for (std::size_t i = 0, n = count_from_env("KV_CRASH_TRIALS", 3); i < n && !::testing::Test::HasFailure(); ++i)
        trial.run(point);
    std::cout << trial.summary();
}

TEST(CrashTrials, killed_during_the_download) {
    trials_at(Point::Download);
}
TEST(CrashTrials, killed_after_a_save_before_its_upload) {
    trials_at(Point::AfterSave);
}
TEST(CrashTrials, killed_during_the_upload) {
    trials_at(Point::Upload);
}
TEST(CrashTrials, killed_during_the_final_sync) {
    trials_at(Point::FinalSync);
}
TEST(CrashTrials, killed_again_during_the_next_starts_recovery) {
    trials_at(Point::Recovery);
}
TEST(CrashTrials, killed_during_the_block_upload_of_a_large_file) {
    trials_at(Point::BlockUpload);
}
TEST(CrashTrials, killed_with_a_second_save_pending) {
    trials_at(Point::SecondSave);
}
TEST(CrashTrials, killed_between_the_answer_and_the_registry_update) {
    trials_at(Point::AnswerLost);
}
TEST(CrashTrials, killed_during_the_lock) {
    trials_at(Point::Lock);
}
TEST(CrashTrials, killed_during_the_unlock) {
    trials_at(Point::Unlock);
}

TEST(CrashTrials, killed_with_the_document_still_open_across_the_restart) {
    trials_at(Point::StillOpen);
}

TEST(CrashTrials, killed_while_a_large_cached_copy_is_rebuilt) {
    trials_at(Point::CachedCopy);
}

// KV_CRASH_TRIALS trials (100 by default), each at a point (any of them)
// and a moment in it drawn at random, so one seed repeats a whole mixed run;
// run by scripts/crash-trials.sh, not in CI.
TEST(CrashTrials, DISABLED_at_random_points) {
    const unsigned seed = seed_from_env();
    CrashTrial trial(seed);
    std::mt19937 pick = random_stream(seed, 2);
    std::uniform_int_distribution<int> point(0, kPoints - 1);
    for (std::size_t i = 0, n = count_from_env("KV_CRASH_TRIALS", 100); i < n && !::testing::Test::HasFailure(); ++i)
        trial.run(static_cast<Point>(point(pick)));
    std::cout << trial.summary();
}

}  // namespace
}  // namespace kestro_vadu::testing

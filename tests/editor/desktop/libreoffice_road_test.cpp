// The same road with LibreOffice Writer: a launcher process whose child owns
// the document and its window, saves written to a temporary file renamed
// over the document (a new inode, and a moment when nobody holds the file),
// driven through UNO as a user would edit, save and close.

#include "road_fixture.h"
#include "support/network_switch.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 120s;

// Turns off what a first start of the suite shows over the document.
void seed_profile(const fs::path& config_home) {
    const fs::path user = config_home / "libreoffice" / "4" / "user";
    fs::create_directories(user);
    std::ofstream(user / "registrymodifications.xcu") << R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Setup/Office"><prop oor:name="ooSetupInstCompleted" oor:op="fuse"><value>true</value></prop></item>
<item oor:path="/org.openoffice.Setup/Product"><prop oor:name="ooSetupLastVersion" oor:op="fuse"><value>7.4</value></prop></item>
<item oor:path="/org.openoffice.Office.Recovery/RecoveryInfo"><prop oor:name="Enabled" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)";
}

// The process that owns the window titled with the document's name
// (soffice.bin), -1 when none shows within the time. Asked again until it
// names a process: xdotool gives up on an X error, which a window of the
// office's start-up vanishing under its walk raises, and a new window may
// not carry its process id yet.
pid_t window_owner(const DesktopSession& desk, const std::string& name) {
    pid_t owner = -1;
    eventually(
        [&] {
            const std::string w = desk.run("xdotool search --sync --onlyvisible --name '" + name + "'");
            if (w.empty()) return false;
            const std::string pid = desk.run("xprop -id " + w.substr(0, w.find('\n')) + " _NET_WM_PID");
            const auto eq = pid.find("= ");
            if (eq == std::string::npos) return false;
            owner = std::stoi(pid.substr(eq + 2));
            return true;
        },
        kStart);
    return owner;
}

// The Writer entry the agent launches, listening for the driver on a pipe
// of this test's own.
std::string register_writer(RoadDesktop& road) {
    seed_profile(road.home() / "config");
    const std::string pipe = "kvroad" + std::to_string(::getpid());
    road.register_default("kv-writer.desktop", "LibreOffice Writer",
                          "libreoffice --writer --norestore \"--accept=pipe,name=" + pipe + ";urp;\" %U",
                          "application/vnd.oasis.opendocument.text");
    return pipe;
}

// Writer as the default application for the server's "report.odt", and
// the UNO driver of the copy the agent opens.
class WriterRoad {
public:
    WriterRoad() {
        const fs::path odt = desk().root() / "report.odt";
        EXPECT_NE(desk().run(driver_ + "make-odt '" + odt.string() + "' 'Quarterly figures'").find("ok"),
                  std::string::npos);
        id_ = road_.server().add_file_from("report.odt", "7", odt);
        road_.store_account();
        pipe_ = register_writer(road_);
    }

    RoadDesktop& road() { return road_; }
    DesktopSession& desk() { return road_.desk(); }
    FakeFileServer& server() { return road_.server(); }
    const std::string& id() const { return id_; }
    fs::path local() const { return road_.cache_path(id_, "report.odt"); }

    // Runs a driver command ("edit", "close") on the agent's copy.
    std::string drive(const std::string& what, const std::string& arg = {}) {
        std::string cmd = driver_ + what + " '" + pipe_ + "' '" + local().string() + "'";
        if (!arg.empty()) cmd += " '" + arg + "'";
        return desk().run(cmd);
    }

    // The process that owns the document's window (soffice.bin), ended by
    // its id should the test fail.
    void find_office() {
        const pid_t owner = window_owner(desk(), "report.odt");
        if (owner > 0) office_.emplace_back(owner);
        EXPECT_FALSE(office_.empty()) << "no window of the document";
    }
    std::vector<ForeignProcess>& office() { return office_; }

private:
    RoadDesktop road_;
    const std::string driver_ = std::string("/usr/bin/python3 '") + KV_LO_DRIVER + "' ";
    std::string pipe_;
    std::string id_;
    std::vector<ForeignProcess> office_;
};

TEST(EditingRoad, an_edit_in_libreoffice_writer_goes_from_the_start_to_the_unlock) {
    WriterRoad w;
    RoadDesktop& road = w.road();
    auto& desk = w.desk();
    auto& server = w.server();
    const std::string id = w.id();
    const fs::path local = w.local();
    Child agent = road.start_agent(id);

    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    const std::string log = desk.log_text();
    EXPECT_NE(log.find(R"("appName":"LibreOffice Writer")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("locked":true)"), std::string::npos) << log;
    EXPECT_TRUE(server.is_locked(id));
    auto drive = [&](const std::string& what, const std::string& arg = {}) { return w.drive(what, arg); };
    w.find_office();

    const std::string inode_before = desk.run("stat -c %i '" + local.string() + "'");
    ASSERT_NE(drive("edit", "Quarterly figures, revised").find("ok"), std::string::npos);
    EXPECT_TRUE(road.wait_server_equals_local(id, local, 30s)) << desk.log_text();
    EXPECT_TRUE(desk.wait_for_log("road event file-synced", 15s)) << desk.log_text();
    EXPECT_NE(desk.run("stat -c %i '" + local.string() + "'"), inode_before) << "LibreOffice saved by rename";

    ASSERT_NE(drive("edit", "Quarterly figures, final").find("ok"), std::string::npos);
    EXPECT_TRUE(desk.wait_for_log("road event file-synced", 30s, 2)) << desk.log_text();
    EXPECT_TRUE(road.wait_server_equals_local(id, local, 10s));
    EXPECT_EQ(desk.log_count("road event session-ended"), 0u) << "a save is never taken for a close";
    EXPECT_TRUE(server.is_locked(id));

    const std::string saved = read_file(local);
    ASSERT_NE(drive("close").find("ok"), std::string::npos);
    ASSERT_TRUE(desk.wait_for_log("road event session-ended", 60s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    EXPECT_EQ(server.content(id), saved);
    EXPECT_EQ(desk.log_count("road event file-sync-failed"), 0u);
    EXPECT_TRUE(agent.running());
    for (auto& p : w.office()) EXPECT_TRUE(p.wait_gone(20s)) << "the office quits with its only document";
}

// Finish on the card while Writer still has the document open: the sync and
// the unlock, but the folder and its entry stay under the open document, so
// a later save in Writer lands where the next start finds and sends it.
TEST(EditingRoad, a_finish_while_writer_has_the_document_open_keeps_its_folder_for_the_next_save) {
    WriterRoad w;
    auto& desk = w.desk();
    auto& server = w.server();
    const std::string id = w.id();
    const fs::path local = w.local();
    Child agent = w.road().start_agent(id, {}, finish_after_save(w.road(), id, 1, 0));
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    w.find_office();

    ASSERT_NE(w.drive("edit", "Quarterly figures, revised").find("ok"), std::string::npos);
    ASSERT_TRUE(desk.wait_for_log("road finished", 60s)) << desk.log_text();
    EXPECT_TRUE(w.road().wait_server_equals_local(id, local, 10s));
    EXPECT_FALSE(server.is_locked(id));
    ASSERT_TRUE(fs::exists(local)) << "the folder stays under the open document";
    EXPECT_NE(read_file(desk.data_folder() / "active_sessions.json").find("127.0.0.1|" + id), std::string::npos);

    ASSERT_NE(w.drive("edit", "Quarterly figures, after the finish").find("ok"), std::string::npos);
    const std::string later = read_file(local);
    EXPECT_NE(later, server.content(id));
    ASSERT_NE(w.drive("close").find("ok"), std::string::npos);
    for (auto& p : w.office()) EXPECT_TRUE(p.wait_gone(20s));
    agent.stop();
    Child next = w.road().start_agent("0");
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return server.content(id) == later; }, kStart)) << desk.log_text();
    EXPECT_FALSE(server.is_locked(id));
}

// The same finish, then a save in Writer: the user is told at once, in their
// language, and the toast's action opens the file again, which sends the
// save (the server never had it) and locks the file again while Writer
// edits it.
TEST(EditingRoad, a_save_in_writer_after_a_finish_is_told_at_once_and_sent_from_the_toast) {
    WriterRoad w;
    auto& desk = w.desk();
    auto& server = w.server();
    FakeNotifications notifications(desk.bus_address());
    const std::string id = w.id();
    const fs::path local = w.local();
    Child agent = w.road().start_agent(id, {"LANGUAGE=fr"}, finish_after_save(w.road(), id, 1, 0));
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    w.find_office();
    ASSERT_NE(w.drive("edit", "Quarterly figures, revised").find("ok"), std::string::npos);
    ASSERT_TRUE(desk.wait_for_log("road finished", 60s)) << desk.log_text();
    ASSERT_FALSE(server.is_locked(id));

    ASSERT_NE(w.drive("edit", "Quarterly figures, after the finish").find("ok"), std::string::npos);
    const std::string later = read_file(local);
    const auto toast = notifications.wait_for_notification(30s);
    ASSERT_TRUE(toast) << desk.log_text();
    EXPECT_EQ(toast->summary, "« report.odt » a été enregistré après la fin de sa session");
    EXPECT_EQ(toast->actions, (std::vector<std::string>{"default", "Rouvrir"}));
    EXPECT_NE(server.content(id), later) << "nothing is sent before the user asks";

    notifications.click(toast->id);
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return server.content(id) == later; }, 60s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return server.is_locked(id); }, 10s)) << "edited again";

    ASSERT_NE(w.drive("close").find("ok"), std::string::npos);
    EXPECT_TRUE(desk.wait_for_log("road event session-ended", 60s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 20s));
    EXPECT_EQ(server.content(id), later);
    EXPECT_TRUE(agent.running());
    for (auto& p : w.office()) EXPECT_TRUE(p.wait_gone(20s));
}

// Signing out (Remove, then confirm in the accounts strip) of the account
// whose file Writer has open, with a second account left: the card and the
// header's count go at once, the lock is released, and a later save in
// Writer is told as after a finish.
TEST(EditingRoad, signing_out_with_the_document_open_in_writer_takes_its_card_away_and_tells_of_a_later_save) {
    WriterRoad w;
    auto& desk = w.desk();
    auto& server = w.server();
    FakeNotifications notifications(desk.bus_address());
    const std::string id = w.id();
    const fs::path local = w.local();
    w.road().store_account({"http://127.0.0.2:9"});
    // In the panel, as the user: once the card shows the edit and a first
    // save went through, Remove on the account's row and the confirmation;
    // then what the list shows.
    const fs::path script = desk.root() / "sign_out.js";
    std::ofstream(script) << R"JS(
(async () => {
  const k = window.__KV_INTERNALS__;
  if (k.currentWindowLabel !== 'main') return;
  const say = (m) => k.invoke('log_ui', { level: 'warn', message: 'road ' + m });
  const until = async (f, n = 600) => {
    for (let i = 0; i < n; i++) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 200)); }
    return null;
  };
  let synced = false;
  await k.listen('file-synced', () => { synced = true; });
  if (!(await until(() => document.querySelector('.session-card[data-status=editing]')))) return say('no card');
  await say('card shown');
  if (!(await until(() => synced))) return say('never synced');
  document.querySelector('.strip-bar').click();
  const host = ')JS" << server.base_url().substr(std::string("http://").size())
                          << R"JS(';
  const row = await until(() => [...document.querySelectorAll('.account-row')]
    .find((r) => r.querySelector('.row-host')?.textContent === host));
  if (!row) return say('no account row');
  row.querySelector('.btn-remove').click();
  const confirm = await until(() => document.querySelector('.btn-confirm'));
  confirm.click();
  await until(() => document.querySelectorAll('.session-card').length === 0, 100);
  await say('signed out cards=' + document.querySelectorAll('.session-card').length +
            ' count=' + (document.querySelector('.section-count')?.textContent ?? 'none'));
})();
)JS";
    Child agent = w.road().start_agent_with_page(script);
    ASSERT_TRUE(w.road().open_through_bridge(id, kStart)) << desk.log_text();
    ASSERT_TRUE(desk.wait_for_log("road card shown", kStart)) << desk.log_text();
    w.find_office();
    ASSERT_TRUE(server.is_locked(id));
    ASSERT_NE(w.drive("edit", "Quarterly figures, revised").find("ok"), std::string::npos);

    ASSERT_TRUE(desk.wait_for_log("road signed out ", 60s)) << desk.log_text();
    EXPECT_TRUE(desk.log_text().find("road signed out cards=0 count=none") != std::string::npos) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    ASSERT_TRUE(fs::exists(local)) << "the folder stays under the open document";

    ASSERT_NE(w.drive("edit", "Quarterly figures, after the sign-out").find("ok"), std::string::npos);
    const auto toast = notifications.wait_for_notification(30s);
    ASSERT_TRUE(toast) << desk.log_text();
    EXPECT_EQ(toast->summary, "\"report.odt\" was saved after its session was finished");

    ASSERT_NE(w.drive("close").find("ok"), std::string::npos);
    EXPECT_TRUE(agent.running());
    for (auto& p : w.office()) EXPECT_TRUE(p.wait_gone(20s));
}

// Saved while the server cannot be reached, then closed while it still
// cannot: the unlock finds no server; once the server answers again the save
// is sent and the lock released, and colleagues are not locked out until the
// next start.
TEST(EditingRoad, a_document_saved_and_closed_in_writer_while_offline_is_sent_and_unlocked_once_back_online) {
    WriterRoad w;
    auto& desk = w.desk();
    auto& server = w.server();
    NetworkSwitch net(server.port());
    w.road().use_platform_url(net.base_url());
    w.road().store_account();
    const std::string id = w.id();
    const fs::path local = w.local();
    Child agent = w.road().start_agent(id);
    ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
    w.find_office();
    ASSERT_TRUE(server.is_locked(id));

    net.set_online(false);
    ASSERT_NE(w.drive("edit", "Quarterly figures, saved offline").find("ok"), std::string::npos);
    const std::string saved = read_file(local);
    ASSERT_TRUE(desk.wait_for_log("road event uploads-offline", 30s)) << desk.log_text();
    ASSERT_NE(w.drive("close").find("ok"), std::string::npos);
    ASSERT_TRUE(desk.wait_for_log("road event session-ended", 60s)) << desk.log_text();
    EXPECT_TRUE(desk.wait_for_log("[SESSION] Unlock failed for report.odt", 10s)) << desk.log_text();
    EXPECT_TRUE(server.is_locked(id));

    net.set_online(true);
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return server.content(id) == saved; }, 60s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 30s)) << desk.log_text();
    EXPECT_TRUE(agent.running());
    for (auto& p : w.office()) EXPECT_TRUE(p.wait_gone(20s));
}

// A colleague's change meets the user's save; the user keeps both versions,
// or discards their changes. Writer does not read the file again: its window
// still shows the user's text, and a save there ("changed by others", saved
// anyway) is a conflict again, never an upload over the colleague's version.
TEST(EditingRoad, after_keep_both_or_discard_a_save_of_the_text_writer_still_shows_is_a_conflict_again) {
    for (const char* choice : {"resolve_conflict_keep_both", "resolve_conflict_keep_remote"}) {
        SCOPED_TRACE(choice);
        WriterRoad w;
        auto& desk = w.desk();
        auto& server = w.server();
        const std::string id = w.id();
        const std::string choose = R"JS(
  let conflicts = 0;
  await k.listen('file-conflict', () => {
    if (++conflicts !== 1) return;
    k.invoke(')JS" + std::string(choice) +
                                   "', { fileId: '" + id + "', platformUrl: '" + server.base_url() + R"JS(' })
      .then(() => say('resolved'), (e) => say('resolve failed ' + e));
  });
)JS";
        Child agent = w.road().start_agent(id, {}, choose);
        ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
        w.find_office();

        const fs::path theirs = desk.root() / "theirs.odt";
        ASSERT_NE(desk.run(std::string("/usr/bin/python3 '") + KV_LO_DRIVER + "' make-odt '" + theirs.string() +
                           "' 'Figures by a colleague'")
                      .find("ok"),
                  std::string::npos);
        const std::string colleague = read_file(theirs);
        server.modify_by_other_user(id, colleague, "Marie Dupont");
        ASSERT_NE(w.drive("edit", "Quarterly figures, mine").find("ok"), std::string::npos);
        ASSERT_TRUE(desk.wait_for_log("road resolved", 90s)) << desk.log_text();
        EXPECT_TRUE(read_file(w.local()) == colleague) << "the working copy is the server's version";
        // Longer than the watcher lets a change settle: what the agent itself
        // wrote into the working copy has been looked at before the user saves.
        std::this_thread::sleep_for(4s);

        ASSERT_NE(w.drive("edit", "Quarterly figures, mine, saved anyway").find("ok"), std::string::npos);
        EXPECT_TRUE(desk.wait_for_log("road event file-conflict", 60s, 2)) << desk.log_text();
        EXPECT_TRUE(server.content(id) == colleague) << "the colleague's version stays current";
        EXPECT_TRUE(server.is_locked(id));
        EXPECT_EQ(desk.log_count("road event session-ended"), 0u);
        EXPECT_TRUE(agent.running());
        ASSERT_NE(w.drive("close").find("ok"), std::string::npos);
        for (auto& p : w.office()) EXPECT_TRUE(p.wait_gone(20s));
    }
}

// One office serves both documents and keeps running when one is closed:
// the closed one's owner file and window go, and that ends its session
// alone, soon after it opened (while the other document's window carries
// the application's name) as well as later.
TEST(EditingRoad, closing_one_of_two_documents_in_libreoffice_ends_only_its_session) {
    RoadDesktop road;
    auto& desk = road.desk();
    auto& server = road.server();
    const std::string driver = std::string("/usr/bin/python3 '") + KV_LO_DRIVER + "' ";
    std::string ids[2];
    const char* names[2] = {"report.odt", "minutes.odt"};
    for (int i = 0; i < 2; ++i) {
        const fs::path odt = desk.root() / names[i];
        ASSERT_NE(desk.run(driver + "make-odt '" + odt.string() + "' 'Text of " + names[i] + "'").find("ok"),
                  std::string::npos);
        ids[i] = server.add_file_from(names[i], "7", odt);
    }
    road.store_account();
    const std::string pipe = register_writer(road);
    Child agent = road.start_agent_editing({ids[0], ids[1]});
    ASSERT_TRUE(desk.wait_for_log("road started ", 2 * kStart, 2)) << desk.log_text();

    std::vector<ForeignProcess> office;
    const pid_t owner = window_owner(desk, names[0]);
    if (owner > 0) office.emplace_back(owner);
    ASSERT_FALSE(office.empty()) << "no window of the document";
    EXPECT_EQ(window_owner(desk, names[1]), owner) << "one office serves both documents";
    fs::path local[2], owner_file[2];
    for (int i = 0; i < 2; ++i) {
        local[i] = road.cache_path(ids[i], names[i]);
        owner_file[i] = local[i].parent_path() / (std::string(".~lock.") + names[i] + "#");
        EXPECT_TRUE(RoadDesktop::wait_until([&] { return fs::exists(owner_file[i]); }, 30s)) << names[i];
        EXPECT_TRUE(server.is_locked(ids[i])) << names[i];
    }
    const auto ended = [&](int i) { return "road event session-ended {\"fileId\":\"" + ids[i] + "\""; };
    const auto close_document = [&](int i) {
        return desk.run(driver + "close-document '" + pipe + "' '" + local[i].string() + "'");
    };

    // The second document, closed at once.
    ASSERT_NE(close_document(1).find("ok"), std::string::npos);
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !fs::exists(owner_file[1]); }, 20s));
    ASSERT_TRUE(desk.wait_for_log(ended(1), 40s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(ids[1]); }, 10s));
    EXPECT_FALSE(office.front().gone()) << "the office serves the other document";
    EXPECT_TRUE(server.is_locked(ids[0]));
    EXPECT_EQ(desk.log_count(ended(0)), 0u);

    // The first, the one that started the office; the office stays.
    ASSERT_NE(close_document(0).find("ok"), std::string::npos);
    ASSERT_TRUE(desk.wait_for_log(ended(0), 40s)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(ids[0]); }, 10s));
    EXPECT_FALSE(office.front().gone()) << "the office shows its start screen";
    EXPECT_NE(desk.log_text().find(R"("reason":"file-closed")"), std::string::npos);
    EXPECT_EQ(desk.log_count("road event file-sync-failed"), 0u);
    EXPECT_TRUE(agent.running());
    desk.run(driver + "quit '" + pipe + "'");
    for (auto& p : office) EXPECT_TRUE(p.wait_gone(20s)) << "the office quits when asked";
}

// The agent stopped (SIGTERM or SIGKILL) while Writer has the document open
// and started again: the document is still held, so its session goes on, a
// save in Writer after the restart reaches the server, and closing the
// document unlocks it, whether the office then keeps running (the document
// closed alone) or quits with it.
TEST(EditingRoad, a_restart_with_the_document_open_in_writer_goes_on_with_its_session) {
    struct Trial {
        int signal;
        const char* close;  // the driver's command
        bool office_stays;
    };
    for (const Trial& t : {Trial{SIGTERM, "close-document", true}, Trial{SIGKILL, "close", false},
                           Trial{SIGTERM, "close", false}, Trial{SIGKILL, "close-document", true}}) {
        SCOPED_TRACE(std::string(t.signal == SIGTERM ? "SIGTERM, " : "SIGKILL, ") + t.close);
        WriterRoad w;
        auto& desk = w.desk();
        auto& server = w.server();
        const std::string id = w.id();
        const fs::path local = w.local();
        {
            Child agent = w.road().start_agent(id);
            ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
            w.find_office();
            ASSERT_FALSE(w.office().empty());
            ASSERT_TRUE(
                RoadDesktop::wait_until([&] { return fs::exists(local.parent_path() / ".~lock.report.odt#"); }, 30s));
            ASSERT_TRUE(server.is_locked(id));
            ::kill(agent.pid(), t.signal);
            ASSERT_TRUE(agent.wait_exit(30s));
        }
        ASSERT_FALSE(w.office().front().gone()) << "the office outlives the agent";

        Child again = w.road().start_agent_resuming();
        ASSERT_TRUE(w.road().wait_taken_up_again(id, kStart)) << desk.log_text();
        ASSERT_TRUE(desk.wait_for_log("road resumed ", 30s)) << desk.log_text();
        EXPECT_TRUE(server.is_locked(id));
        EXPECT_EQ(desk.log_count("[RECOVERY] Unlocking stale file " + id), 0u);

        ASSERT_NE(w.drive("edit", "Quarterly figures, after the restart").find("ok"), std::string::npos);
        const std::string saved = read_file(local);
        EXPECT_TRUE(RoadDesktop::wait_until([&] { return server.content(id) == saved; }, 30s)) << desk.log_text();
        EXPECT_TRUE(desk.wait_for_log("road event file-synced", 30s)) << desk.log_text();
        EXPECT_TRUE(server.is_locked(id));
        EXPECT_EQ(desk.log_count("road event session-ended"), 0u) << "a save is never taken for a close";

        ASSERT_NE(w.drive(t.close).find("ok"), std::string::npos);
        ASSERT_TRUE(desk.wait_for_log("road event session-ended", 60s)) << desk.log_text();
        EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
        EXPECT_EQ(server.content(id), saved);
        EXPECT_EQ(desk.log_count("road event file-sync-failed"), 0u);
        EXPECT_TRUE(again.running());
        if (t.office_stays) {
            EXPECT_FALSE(w.office().front().gone()) << "the office shows its start screen";
            w.drive("quit");
        }
        for (auto& p : w.office()) EXPECT_TRUE(p.wait_gone(20s));
    }
}

// The agent and Writer both died with the document open (a desktop that
// went down): the office's owner file stays beside the copy, but nothing
// holds the document any more. The next start ends the session as any
// interrupted one and releases its lock, instead of taking it up again.
TEST(EditingRoad, a_restart_beside_the_owner_file_of_a_crashed_writer_ends_the_session) {
    WriterRoad w;
    auto& desk = w.desk();
    auto& server = w.server();
    const std::string id = w.id();
    const fs::path owner_file = w.local().parent_path() / ".~lock.report.odt#";
    {
        Child agent = w.road().start_agent(id);
        ASSERT_TRUE(desk.wait_for_log("road started ", kStart)) << desk.log_text();
        w.find_office();
        ASSERT_FALSE(w.office().empty());
        ASSERT_TRUE(RoadDesktop::wait_until([&] { return fs::exists(owner_file); }, 30s));
        ASSERT_TRUE(server.is_locked(id));
        ::kill(agent.pid(), SIGKILL);
        ASSERT_TRUE(agent.wait_exit(30s));
    }
    const pid_t office = window_owner(desk, "report.odt");
    ASSERT_GT(office, 0);
    ::kill(office, SIGKILL);
    for (auto& p : w.office()) EXPECT_TRUE(p.wait_gone(20s));
    ASSERT_TRUE(fs::exists(owner_file)) << "the crashed office left its owner file";

    Child again = w.road().start_agent_resuming();
    ASSERT_TRUE(desk.wait_for_log("[RECOVERY] Unlocking stale file " + id, kStart)) << desk.log_text();
    EXPECT_TRUE(RoadDesktop::wait_until([&] { return !server.is_locked(id); }, 10s));
    EXPECT_EQ(desk.log_count("is still open in its application — session taken up again"), 0u);
    EXPECT_TRUE(again.running());
}

}  // namespace
}  // namespace kestro_vadu::testing

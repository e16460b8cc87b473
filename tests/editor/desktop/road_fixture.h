#pragma once
// A user's desktop for the editing road: Xvfb with openbox, a private
// session bus with gnome-keyring holding one paired account, the fake file
// server as that account's platform, a default application registered for a
// file type, and the agent whose page starts an edit as the front end does.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/fake_file_server.h"
#include "support/temp_dir.h"

namespace kestro_vadu::testing {

// A process the test did not start itself (a grandchild through the agent),
// ended by its id when the test leaves it running.
class ForeignProcess {
public:
    explicit ForeignProcess(pid_t pid) : pid_(pid) {}
    ~ForeignProcess() {
        if (gone()) return;
        ::kill(pid_, SIGTERM);
        if (!wait_gone(std::chrono::seconds(5))) ::kill(pid_, SIGKILL);
    }
    ForeignProcess(ForeignProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    ForeignProcess(const ForeignProcess&) = delete;
    ForeignProcess& operator=(const ForeignProcess&) = delete;

    // Ended (a zombie waiting for its parent counts as ended).
    bool gone() const {
        if (pid_ <= 0) return true;
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
    }
    bool wait_gone(std::chrono::milliseconds timeout) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!gone() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return gone();
    }

private:
    pid_t pid_;
};

// The test editor of a file, driven through its control FIFO.
class EditorControl {
public:
    EditorControl(std::filesystem::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
    std::filesystem::path status() const { return dir_ / (name_ + ".log"); }
    // What the editor has written so far: nothing until it has created its
    // status file, which it does only once it runs.
    std::string status_text() const {
        std::ifstream in(status(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool ready(std::chrono::milliseconds timeout) const {
        return eventually([&] { return status_text().find("ready ") != std::string::npos; }, timeout);
    }
    // Sends one command and waits until the editor has carried it out.
    bool send(const std::string& command) {
        const int fd = ::open((dir_ / (name_ + ".ctl")).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        const std::string line = command + "\n";
        const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        ++sent_;
        const std::string done = "done " + std::to_string(sent_) + "\n";
        return written &&
               eventually([&] { return status_text().find(done) != std::string::npos; }, std::chrono::seconds(10));
    }

    // The editor's process id, from its "ready" line; -1 before it.
    pid_t pid() const {
        const std::string text = status_text();
        const auto at = text.rfind("ready ");
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 6));
    }

private:
    std::filesystem::path dir_;
    std::string name_;
    int sent_ = 0;
};

class RoadDesktop {
public:
    RoadDesktop() : desk_(DesktopSession::Bus::Bare) {
        const auto env = desk_.agent_env();
        openbox_ = spawn({"openbox", "--sm-disable"}, env, desk_.root() / "openbox.log");
        // A newline on standard input is the empty password that creates
        // and unlocks the login keyring.
        keyring_ = spawn({"sh", "-c", "echo | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                         env, desk_.root() / "keyring.log");
        server_.add_folder("3", "Root", "0");
        server_.add_folder("7", "Projects", "3");
        std::filesystem::create_directories(control_dir());
    }

    DesktopSession& desk() { return desk_; }
    FakeFileServer& server() { return server_; }
    // The address the account is paired with and edits are asked for: the
    // server's own, or a relay in front of it that a test can cut.
    std::string platform_url() const { return platform_url_.empty() ? server_.base_url() : platform_url_; }
    void use_platform_url(std::string url) { platform_url_ = std::move(url); }
    std::filesystem::path home() const { return desk_.root() / "home"; }
    std::filesystem::path control_dir() const { return desk_.root() / "editor"; }
    std::filesystem::path cache_path(const std::string& id, const std::string& name) const {
        return desk_.data_folder() / "127.0.0.1" / id / name;
    }

    // The account as the agent stores it after a pairing, and accounts of
    // more platforms beside it.
    void store_account(const std::vector<std::string>& more_platforms = {}) {
        const std::filesystem::path blob = desk_.root() / "account.json";
        {
            std::ofstream out(blob);
            out << R"([{"platform":")" << platform_url() << R"(","access_token":")" << server_.access_token()
                << R"(","refresh_token":")" << server_.refresh_token()
                << R"(","login":"alice","user_id":"42","created_at":1700000000})";
            for (const auto& platform : more_platforms)
                out << R"(,{"platform":")" << platform
                    << R"(","access_token":"a","refresh_token":"r","login":"bob","user_id":"7","created_at":1700000000})";
            out << "]";
        }
        for (int i = 0; i < 100; ++i) {
            desk_.run("secret-tool store --label='Kestro Vadu' service 'Kestro Vadu' user credentials < '" +
                      blob.string() + "'");
            if (!desk_.run("secret-tool lookup service 'Kestro Vadu' user credentials").empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the keyring took no account";
    }

    // An application entry in the user's applications folder, made the
    // default for the type with xdg-mime.
    void register_default(const std::string& entry, const std::string& name, const std::string& exec,
                          const std::string& mime) {
        const auto apps = home() / "data" / "applications";
        std::filesystem::create_directories(apps);
        std::ofstream(apps / entry) << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << exec
                                    << "\nMimeType=" << mime << ";\nTerminal=false\n";
        const std::string env = "env HOME='" + home().string() + "' XDG_DATA_HOME='" + (home() / "data").string() +
                                "' XDG_CONFIG_HOME='" + (home() / "config").string() + "' ";
        desk_.run(env + "xdg-mime default " + entry + " " + mime);
        const std::string got = desk_.run(env + "xdg-mime query default " + mime);
        EXPECT_NE(got.find(entry), std::string::npos) << "xdg-mime did not take " << entry << ": " << got;
    }

    // The agent, its page starting the edit of the file as the panel does
    // in answer to an edit request, and reporting the events it receives.
    // `more_script` runs in the page before the start, with `k` (the
    // page's bridge to the agent) and `say` (a line in the agent's log).
    Child start_agent(const std::string& file_id, const std::vector<std::string>& extra_env = {},
                      const std::string& more_script = {}) {
        return start_agent_editing({file_id}, extra_env, more_script);
    }
    // The same with several files, each edit started once the one before
    // has started.
    Child start_agent_editing(const std::vector<std::string>& file_ids, const std::vector<std::string>& extra_env = {},
                              const std::string& more_script = {}) {
        std::string ids;
        for (const auto& id : file_ids) ids += (ids.empty() ? "'" : ", '") + id + "'";
        const std::filesystem::path script = desk_.root() / "road.js";
        std::ofstream(script) << kReportEvents << more_script << R"JS(
  const start = async (fileId) => {
    for (let i = 0; i < 600; i++) {
      try {
        const r = await k.invoke('start_vadu_session', { fileId, folderId: '7', platformUrl: ')JS"
                              << platform_url() << R"JS(' });
        await say('started ' + JSON.stringify(r));
        return true;
      } catch (e) {
        if (!String(e).startsWith('No paired account')) { await say('failed ' + e); return false; }
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    await say('gave up');
    return false;
  };
  for (const fileId of [)JS" << ids
                              << R"JS(]) {
    if (!(await start(fileId))) return;
  }
})();
)JS";
        return start_agent_with_page(script, extra_env);
    }

    // The agent, its page reporting the events it receives and starting
    // nothing: the edits come through the bridge (open_through_bridge), as
    // a platform's page asks for them, and the panel's own page starts them.
    Child start_agent_for_bridge(const std::vector<std::string>& extra_env = {}) {
        const std::filesystem::path script = desk_.root() / "events.js";
        std::ofstream(script) << kReportEvents << "})();\n";
        return start_agent_with_page(script, extra_env);
    }

    // The agent, its page running the script, and its test editor driven
    // from the control folder.
    Child start_agent_with_page(const std::filesystem::path& script, const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> env = {"KESTRO_VADU_TEST_PAGE_SCRIPT=" + script.string(),
                                        "KV_TEST_EDITOR_DIR=" + control_dir().string()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return desk_.start_agent({}, env);
    }

    // The edit request of a platform's page, as a click on "Vadu" sends it
    // to the bridge, repeated until the bridge takes it (the agent takes
    // its account up shortly after its start).
    bool open_through_bridge(const std::string& file_id, std::chrono::milliseconds timeout) {
        const std::string prefix = "[BRIDGE] Listening on http://127.0.0.1:";
        if (!desk_.wait_for_log(prefix, timeout)) return false;
        const std::string log = desk_.log_text();
        const auto at = log.find(prefix) + prefix.size();
        const std::string port = log.substr(at, log.find_first_not_of("0123456789", at) - at);
        const std::string open =
            "curl -s -o /dev/null -w '%{http_code}' -H 'Origin: https://app.kestro.example' 'http://127.0.0.1:" + port +
            "/open?file=" + file_id + "&folder=7&platform=" + platform_url() + "'";
        return eventually([&] { return desk_.run(open) == "202"; }, timeout);
    }

    // The agent started again without an edit request: its page reports the
    // sessions the start took up again, and the events it receives.
    Child start_agent_resuming() {
        const std::filesystem::path script = desk_.root() / "resume.js";
        std::ofstream(script) << R"JS(
(async () => {
  const k = window.__KV_INTERNALS__;
  // The panel starts edits; the conflict window, when one opens, leaves it be.
  if (k.currentWindowLabel !== 'main') return;
  const say = (m) => k.invoke('log_ui', { level: 'warn', message: 'road ' + m });
  for (const name of ['file-synced', 'file-sync-failed', 'session-ended', 'file-conflict', 'session-resumed'])
    await k.listen(name, (p) => say('event ' + name + ' ' + JSON.stringify(p)));
  for (let i = 0; i < 600; i++) {
    const resumed = await k.invoke('get_resumed_sessions', {});
    if (resumed.length > 0) { await say('resumed ' + JSON.stringify(resumed)); return; }
    await new Promise((r) => setTimeout(r, 100));
  }
})();
)JS";
        return start_agent_with_page(script);
    }

    // Waits until the agent started again has taken up the session of the
    // file whose document stayed open.
    bool wait_taken_up_again(const std::string& id, std::chrono::milliseconds timeout) {
        return desk_.wait_for_log("[RECOVERY] " + id + " is still open in its application — session taken up again",
                                  timeout);
    }

    // Waits until the server holds exactly the bytes of the local file.
    bool wait_server_equals_local(const std::string& id, const std::filesystem::path& local,
                                  std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            const std::string here = read_file(local);
            if (!here.empty() && server_.content(id) == here) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    template <class F>
    static bool wait_until(F f, std::chrono::milliseconds timeout) {
        return eventually(std::move(f), timeout);
    }

private:
    // The start of a page script: in the panel only, `k` (the page's bridge
    // to the agent), `say` (a line in the agent's log), and a "road event"
    // line for each event of an edit. The script goes on from there and
    // closes the function.
    static constexpr const char* kReportEvents = R"JS(
(async () => {
  const k = window.__KV_INTERNALS__;
  // The panel starts edits; the conflict window, when one opens, leaves it be.
  if (k.currentWindowLabel !== 'main') return;
  const say = (m) => k.invoke('log_ui', { level: 'warn', message: 'road ' + m });
  for (const name of ['file-synced', 'file-sync-failed', 'file-uploading', 'file-app-detected', 'session-ended',
                      'file-conflict', 'uploads-offline']) {
    // Said in a task of its own: after the panel's handlers of the event
    // and the commands they sent.
    await k.listen(name, (p) => setTimeout(() => say('event ' + name + ' ' + JSON.stringify(p)), 0));
  }
)JS";

    FakeFileServer server_;
    std::string platform_url_;
    DesktopSession desk_;
    Child openbox_;
    Child keyring_;
};

// What an office writes into the owner file of a document it opens on this
// computer for this user: full name, login, host, time, profile.
inline std::string owner_file_text() {
    const passwd* pw = ::getpwuid(::geteuid());
    utsname host{};
    ::uname(&host);
    return std::string(",") + (pw != nullptr ? pw->pw_name : "user") + "," + host.nodename +
           ",27.12.2026 00:00,file:///office;";
}

// notes.txt on the server, the account in the keyring (its platform the
// server, or `platform_url`), and our test editor the default application
// for text files, named `app_name` and started with `options` before the
// file. Returns the file's id.
inline std::string notes_in_test_editor(RoadDesktop& road, const std::string& app_name, const std::string& options = "",
                                        const std::string& platform_url = "") {
    const std::string id = road.server().add_file("notes.txt", "7", "first line\n");
    if (!platform_url.empty()) road.use_platform_url(platform_url);
    road.store_account();
    road.register_default("kv-test-editor.desktop", app_name, std::string(KV_TEST_EDITOR) + options + " %f",
                          "text/plain");
    return id;
}

// A page script for `start_agent`: the card's Finish, pressed `delay_ms`
// after the `synced`-th save of the file reached the server; the page says
// "finished" once it is done.
inline std::string finish_after_save(RoadDesktop& road, const std::string& id, int synced, int delay_ms) {
    return R"JS(
  let synced = 0;
  await k.listen('file-synced', () => {
    if (++synced !== )JS" +
           std::to_string(synced) + R"JS() return;
    setTimeout(() => k.invoke('stop_vadu_session', { fileId: ')JS" +
           id + "', platformUrl: '" + road.server().base_url() + R"JS(' })
      .then(() => say('finished'), (e) => say('finish failed ' + e)), )JS" +
           std::to_string(delay_ms) + R"JS();
  });
)JS";
}

}  // namespace kestro_vadu::testing

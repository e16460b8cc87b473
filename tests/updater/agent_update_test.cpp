// The real agent finds a newer version in its manifest, downloads and
// verifies the installer, starts it and ends itself.

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/md5.h"
#include "support/any_name_resolver.h"
#include "support/desktop_session.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/folder_watch.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 90s;  // generous: sanitizer builds start WebKit slowly

std::string md5_of(std::string_view text) {
    return base::md5_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(AgentUpdate, ANewerVersionIsInstalledSilentlyAndTheAgentEndsSoonAfter) {
    DesktopSession desk(DesktopSession::Bus::Bare);
    FakeServer server;
    const fs::path kept = desk.data_folder() / "updates" / "KestroVadu-2.0.0.run";
    const std::string record = kept.string();

    // The test installer records its arguments and its process status
    // beside itself (it runs from the descriptor its digest was checked
    // through, its $0 that descriptor's name); the last file it writes says
    // it is done.
    const std::string installer = R"(#!/bin/sh
me=$(readlink -f "$0")
for a in "$@"; do printf '%s\n' "$a"; done > "$me.args"
cat /proc/$$/stat > "$me.stat"
echo $$ > "$me.tmp" && mv "$me.tmp" "$me.pid"
)";
    const nlohmann::json manifest = {{"version", "2.0.0"},
                                     {"name", "KestroVadu-2.0.0.run"},
                                     {"md5", md5_of(installer)},
                                     {"url", server.base_url() + "/dl/KestroVadu-2.0.0.run"},
                                     {"comment", "test build"}};
    server.on("GET", "/vadu/linux/default/prod.json", Reply::json(200, manifest.dump()));
    server.on("GET", "/dl/KestroVadu-2.0.0.run", Reply{200, installer, "application/octet-stream", {}, {}});

    // Without the first check's 15 s wait; the rest is the agent's own.
    write_file(desk.root() / "home" / "config" / "kestro-vadu" / "agent.json",
               R"({"update_first_check_delay_ms": 300})");
    Child agent = desk.start_agent(
        {}, {"KESTRO_VADU_AUTO_UPDATE_URL=" + server.base_url() + "/vadu", "KESTRO_VADU_AUTO_UPDATE_FORCE=1",
             // GTK keeps memory for the life of the process.
             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});

    ASSERT_TRUE(eventually([&] { return fs::exists(record + ".pid"); }, kStart)) << desk.log_text();
    const auto launched = std::chrono::steady_clock::now();
    const auto code = agent.wait_exit(kStart);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(code.has_value()) << desk.log_text();
    EXPECT_EQ(*code, 0);
    EXPECT_GE(ended - launched, 2300ms);

    EXPECT_EQ(read_file(record + ".args"), "/VERYSILENT\n/NORESTART\n/SUPPRESSMSGBOXES\n/CLOSEAPPLICATIONS\n");
    // "pid (comm) state ppid pgrp session tty_nr ...", where comm may hold
    // blanks: a session of its own and no controlling terminal.
    const std::string stat_line = read_file(record + ".stat");
    std::istringstream stat(stat_line.substr(stat_line.rfind(')') + 1));
    std::string state, ppid, pgrp, session, tty;
    stat >> state >> ppid >> pgrp >> session >> tty;
    EXPECT_EQ(session, stat_line.substr(0, stat_line.find(' ')));
    EXPECT_EQ(tty, "0");

    EXPECT_EQ(read_file(kept), installer);
    EXPECT_FALSE(fs::exists(kept.string() + ".download"));
    const std::string log = desk.log_text();
    EXPECT_NE(log.find("[UPDATER] Manifest fetched from " + server.base_url() + "/vadu/linux/default/prod.json?"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[UPDATER] Update available: 1.0.0 → 2.0.0 (KestroVadu-2.0.0.run) — test build"),
              std::string::npos);
    EXPECT_NE(log.find("[UPDATER] Update launched from " + kept.string()), std::string::npos);
    EXPECT_NE(log.find("[UPDATER] Auto-update launched, quitting application"), std::string::npos);
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u);
}

// The agent's name service answers every name with 127.0.0.1, where the
// server waits with the installer: an installer address spelled like the
// loopback address (a name to the HTTP client) is refused before anything
// is looked up or fetched, and the agent goes on.
TEST(AgentUpdate, AnInstallerAtANameSpelledLikeTheLoopbackAddressIsNeverFetched) {
    DesktopSession desk(DesktopSession::Bus::Bare);
    FakeServer server;
    const std::string installer = "#!/bin/sh\ntouch \"$(readlink -f \"$0\").ran\"\n";
    const std::string url = "http://127.0.0.1.:" + std::to_string(server.port()) + "/dl/KestroVadu-2.0.0.run";
    const nlohmann::json manifest = {
        {"version", "2.0.0"}, {"name", "KestroVadu-2.0.0.run"}, {"md5", md5_of(installer)}, {"url", url}};
    server.on("GET", "/vadu/linux/default/prod.json", Reply::json(200, manifest.dump()));
    server.on("GET", "/dl/KestroVadu-2.0.0.run", Reply{200, installer, "application/octet-stream", {}, {}});
    FolderWatch updates(desk.data_folder() / "updates");
    ASSERT_TRUE(updates.ok());

    write_file(desk.root() / "home" / "config" / "kestro-vadu" / "agent.json",
               R"({"update_first_check_delay_ms": 300})");
    Child agent = desk.start_agent(
        {}, {"KESTRO_VADU_AUTO_UPDATE_URL=" + server.base_url() + "/vadu", "KESTRO_VADU_AUTO_UPDATE_FORCE=1",
             std::string("LD_PRELOAD=") + KV_ANY_NAME_RESOLVER, std::string(kAnswerEveryNameVariable) + "=1",
             // The preloaded module comes before the sanitizer's runtime.
             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:verify_asan_link_order=0"});

    // The check ends one way or the other.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = desk.log_text();
            return log.find("[UPDATER] Auto-update check failed: ") != std::string::npos ||
                   log.find("[UPDATER] Update launched from ") != std::string::npos;
        },
        kStart))
        << desk.log_text();
    EXPECT_TRUE(desk.log_text().find("[UPDATER] Auto-update check failed: failed to download update binary: insecure "
                                     "address " +
                                     url + ": updates come over https only") != std::string::npos)
        << desk.log_text();
    EXPECT_NE(read_file("/proc/" + std::to_string(agent.pid()) + "/maps").find(KV_ANY_NAME_RESOLVER), std::string::npos)
        << "the agent's name service is the tests' own";
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 0u);
    EXPECT_TRUE(updates.names().empty()) << updates.names().front();
}

}  // namespace
}  // namespace kestro_vadu::testing

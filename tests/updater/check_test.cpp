/*
 * Drives the whole update check against a local HTTP server with scripted replies and judges it by
 * its outcome, its log lines and the requests the server saw. The fixture forces the check on and
 * hands it a context whose callbacks read fixture members, so a test steers a run by setting a
 * member or a reply first. The check then tries two manifest addresses in order, stops at the
 * first acceptable manifest, compares versions, downloads and verifies the installer, asks whether
 * the user is busy and hands the file to a fake launcher.
 */
#include "updater/check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/md5.h"
#include "support/fake_process_launcher.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "updater/switches.h"

namespace kestro_vadu::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::LogCapture;
using testing::Reply;

// Level and log target as they stand in a log line. They are matched as substrings together with
// the message, so a right message at the wrong level fails the test.
constexpr const char* kInfo = "INFO kestro_vadu_lib::updater] ";
constexpr const char* kWarn = "WARN kestro_vadu_lib::updater] ";
// Compared as one string, so the order of the parameters counts too. The version comes from run(),
// the system version from the context's callback; the os and arch values tie these tests to a
// Linux build for x86_64.
constexpr const char* kQuery = "?version=1.0.0&os=linux&arch=x86_64&os_version=6.1.0";

// Changes ASCII letters alone, whatever the locale: 'a' is 97 and becomes 65, 'A'. The digits of a
// digest stay as they are.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

class Check : public ::testing::Test {
protected:
    const std::string payload = "#!/bin/sh\nexit 0\n";
    testing::TempDir dir;
    FakeServer server;
    std::shared_ptr<testing::FakeProcessLauncher> launcher = std::make_shared<testing::FakeProcessLauncher>();
    // Read through the context's callback when the check asks, so a value set between two runs
    // holds for the second.
    BusyCounts busy_at_launch;
    // Shows how far the gates were passed: it stays 0 when an earlier gate has already ended the
    // check.
    int installed_calls = 0;
    bool installed = false;
    testing::ScopedEnv env;
    LogCapture log;

    void SetUp() override {
        // The variables are given a known state, so that settings in the shell that starts the
        // tests cannot change a result.
        env.set(kEnabledVariable, std::nullopt);
        // The fixture's installed flag starts as false, so without this switch a check would end
        // at the installation gate before any request.
        env.set(kForceVariable, "1");
        env.set(kUrlVariable, std::nullopt);
        server.on("GET", "/dl/KestroVadu-2.0.0.run", Reply{200, payload, "application/octet-stream", {}, {}});
    }

    std::string base() const { return server.base_url() + "/feed/version"; }
    std::string first_url() const { return server.base_url() + "/feed/version" + kQuery; }
    // The second candidate replaces the last part of a base that ends in "version": /feed/version
    // gives /feed/linux/default/prod.json, with the same query behind it.
    std::string second_url() const { return server.base_url() + "/feed/linux/default/prod.json" + kQuery; }
    fs::path installer_path() const { return dir.path() / "updates" / "KestroVadu-2.0.0.run"; }

    // The default 2.0.0 is newer than the running 1.0.0 and leads to a download. With "1.0.0" the
    // manifest is still acceptable but ends the check there, although its file name says 2.0.0:
    // the version field decides, not the name.
    nlohmann::json manifest_json(std::string version = "2.0.0") const {
        return {{"version", version},
                {"name", "KestroVadu-2.0.0.run"},
                {"md5", base::md5_hex({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()})},
                {"url", server.base_url() + "/dl/KestroVadu-2.0.0.run"}};
    }
    void serve_first(Reply r) { server.on("GET", "/feed/version", std::move(r)); }
    void serve_second(Reply r) { server.on("GET", "/feed/linux/default/prod.json", std::move(r)); }

    // The callbacks capture this fixture, so the context must not outlive it. The fixed system
    // version is the one kQuery expects.
    CheckContext context(std::string built_in) {
        CheckContext c;
        c.built_in_base = std::move(built_in);
        c.launcher = launcher;
        c.busy = [this] { return busy_at_launch; };
        c.installed = [this] {
            ++installed_calls;
            return installed;
        };
        c.updates_folder = [this] { return dir.path() / "updates"; };
        c.os_version = [] { return std::optional<std::string>("6.1.0"); };
        return c;
    }
    base::Result<CheckOutcome> run(std::optional<std::string> platform = std::nullopt) {
        return run_update_check("1.0.0", platform, context(base()));
    }
};

// The rows follow the order of the gates: the switch, then the base, then the installation. The
// installed flag stays false throughout, so the first two rows must end with 0 questions about it
// and the last two with exactly 1. A force value of "no" counts like an unset one.
TEST_F(Check, ClosedGatesEndTheCheckQuietlyWithoutARequest) {
    struct Case {
        const char* what;
        std::optional<std::string> enabled, force;
        bool built_in_base;
        const char* line;
        int installed_calls;
    };
    const Case cases[] = {
        {"switched off", "0", "1", true, "[UPDATER] Automatic updates disabled", 0},
        {"no base", std::nullopt, "1", false, "[UPDATER] No manifest URL configured — automatic updates inactive", 0},
        {"not installed", std::nullopt, std::nullopt, true,
         "[UPDATER] Skipping auto-update outside the installed app path", 1},
        {"force off", "1", "no", true, "[UPDATER] Skipping auto-update outside the installed app path", 1},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv local;
        local.set(kEnabledVariable, c.enabled);
        local.set(kForceVariable, c.force);
        // The counter belongs to the fixture and would otherwise add up over the rows.
        installed_calls = 0;
        // A fresh capture for each row: the last two expect the same line, and the earlier one
        // must not satisfy the later.
        LogCapture lines;
        // A base made of blanks counts as no base at all.
        auto outcome = run_update_check("1.0.0", std::nullopt, context(c.built_in_base ? base() : " "));
        ASSERT_TRUE(outcome.ok()) << c.what;
        EXPECT_FALSE(outcome->launched) << c.what;
        EXPECT_TRUE(lines.contains(std::string(kInfo) + c.line)) << c.what;
        EXPECT_EQ(installed_calls, c.installed_calls) << c.what;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Check, AnInstalledCopyChecksWithoutTheForceSwitch) {
    env.set(kForceVariable, std::nullopt);
    installed = true;
    // The same version as the running one keeps this test to the gate: the request proves that it
    // opened, and nothing is downloaded.
    serve_first(Reply::json(200, manifest_json("1.0.0").dump()));
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(server.count("GET", "/feed/version"), 1u);
}

TEST_F(Check, AFailedCandidateIsLoggedAndTheNextOneTried) {
    serve_first(Reply::json(404, R"({"error":"no route"})"));
    serve_second(Reply::json(200, manifest_json("1.0.0").dump()));
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    // The warning names the full address with its query as well as the cause, so a failed
    // candidate can be found from the log even when the check as a whole succeeds.
    EXPECT_TRUE(log.contains(std::string(kWarn) + "[UPDATER] Manifest candidate failed " + first_url() +
                             ": unexpected update manifest status 404"));
    EXPECT_TRUE(log.contains(std::string(kInfo) + "[UPDATER] Manifest fetched from " + second_url() +
                             ": version=1.0.0 name=KestroVadu-2.0.0.run"));
    EXPECT_TRUE(
        log.contains(std::string(kInfo) + "[UPDATER] No newer version available (current=1.0.0, remote=1.0.0)"));
    EXPECT_FALSE(outcome->launched);
}

TEST_F(Check, TheFirstAcceptableManifestEndsTheSearch) {
    serve_first(Reply::json(200, manifest_json("1.0.0").dump()));
    serve_second(Reply::json(200, manifest_json("1.0.0").dump()));
    ASSERT_TRUE(run().ok());
    // The second address has a good reply waiting, so a search that went on would succeed
    // unnoticed but for this count.
    EXPECT_EQ(server.count("GET", "/feed/linux/default/prod.json"), 0u);
    const auto sent = server.requests_to("GET", "/feed/version");
    ASSERT_EQ(sent.size(), 1u);
    // The server records the query without its question mark, which is put back for the
    // comparison.
    EXPECT_EQ("?" + sent[0].query, kQuery);
}

TEST_F(Check, ThePlatformHostTravelsInTheQuery) {
    serve_first(Reply::json(200, manifest_json("1.0.0").dump()));
    ASSERT_TRUE(run("files.example.org").ok());
    const auto sent = server.requests_to("GET", "/feed/version");
    ASSERT_EQ(sent.size(), 1u);
    // The host is a parameter of its own and does not replace "os", which still names the
    // operating system. Without a host the parameter is absent, as kQuery shows.
    EXPECT_EQ(sent[0].param("platform"), "files.example.org");
    EXPECT_EQ(sent[0].param("os"), "linux");
}

TEST_F(Check, WhenEveryCandidateFailsTheLastFailureIsTheOutcome) {
    serve_first(Reply::json(500, "{}"));
    serve_second(Reply::json(200, R"({"version":"2.0.0"})"));
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    // The body has 19 characters, and the missing field is noticed at the closing brace, the 19th:
    // 1 for the opening brace, 9 for the quoted key, 1 for the colon, 7 for the quoted value, then
    // the brace.
    EXPECT_EQ(outcome.error().text, "failed to decode update manifest: missing field `name` at line 1 column 19");
    // Both failures are logged, while the outcome carries the last one; the first, with status
    // 500, can be found in the log alone.
    EXPECT_EQ(log.count("[UPDATER] Manifest candidate failed "), 2u);
    EXPECT_TRUE(log.contains(first_url() + ": unexpected update manifest status 500"));
}

TEST_F(Check, CandidateFailuresNameTheirCause) {
    std::string padded = manifest_json("1.0.0").dump();
    // Blanks after a JSON document are valid, so the size reaches exactly 1,048,576 bytes without
    // changing the content. One more blank in the first row crosses the limit, which shows that
    // the limit itself is still allowed.
    padded += std::string(1'048'576 - padded.size(), ' ');
    auto blank_url = manifest_json();
    // Blanks are trimmed before the required fields are checked, so this counts as missing and not
    // as a malformed address.
    blank_url["url"] = "  \t";
    struct Case {
        const char* what;
        Reply reply;
        std::string error;  // empty: the candidate is accepted
    };
    // The cut body ends after 1000 bytes of the padded document, and just the start of its error
    // is given because the rest comes from the transport. The redirect points at the plain http
    // loopback address that is accepted when asked directly: as the target of a redirect it is
    // refused.
    const Case cases[] = {
        {"one byte too long", Reply::json(200, padded + " "), "update manifest too large"},
        {"exactly 1 MiB", Reply::json(200, padded), ""},
        {"blank url", Reply::json(200, blank_url.dump()), "update manifest missing required fields"},
        {"not json", Reply{200, "<html>", "text/html", {}, {}},
         "failed to decode update manifest: expected value at line 1 column 1"},
        {"cut body", Reply{200, padded, "application/json", {}, {}, 1000}, "failed to read update manifest: "},
        {"redirect to http", Reply{301, "", "text/plain", {{"Location", second_url()}}, {}},
         "failed to fetch update manifest: error sending request: redirect to a non-https address refused"},
    };
    serve_second(Reply::json(200, manifest_json("1.0.0").dump()));
    for (const auto& c : cases) {
        serve_first(c.reply);
        // The counts below are per row, so requests of the row before must go.
        server.clear_requests();
        // Called directly, which leaves out the gates and the version comparison. The context
        // still supplies the system version for the query.
        auto m = fetch_update_manifest(base(), "1.0.0", std::nullopt, context(base()));
        ASSERT_TRUE(m.ok()) << c.what;  // the second candidate is always good
        if (c.error.empty()) {
            EXPECT_EQ(server.count("GET", "/feed/linux/default/prod.json"), 0u) << c.what;
            continue;
        }
        EXPECT_EQ(server.count("GET", "/feed/linux/default/prod.json"), 1u) << c.what;
        // The log gathers lines over all rows. That is harmless because no two rows expect the
        // same error text.
        const auto lines = log.lines();
        const std::string start = "[UPDATER] Manifest candidate failed " + first_url() + ": " + c.error;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(start) != std::string::npos;
        })) << c.what;
    }
}

TEST_F(Check, ManifestsOfAnotherProductOrSystemAreSkippedWithTheirOwnWarnings) {
    auto other = manifest_json();
    // The quote inside the name must come out escaped in the warning, so that the name cannot seem
    // to end early in the log line.
    other["name"] = "Other\"App.run";
    other["url"] = server.base_url() + "/dl/other.run";
    auto windows = manifest_json();
    // The address still ends in .run, so it is the .exe in the name that makes the manifest one of
    // another system.
    windows["name"] = "KestroVadu-2.0.0.exe";
    serve_first(Reply::json(200, other.dump()));
    serve_second(Reply::json(200, windows.dump()));
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "manifest at " + second_url() + " does not match platform linux");
    EXPECT_TRUE(log.contains(std::string(kWarn) +
                             "[UPDATER] Ignoring manifest that does not look like Kestro Vadu (url=" + first_url() +
                             " name=\"Other\\\"App.run\")"));
    EXPECT_TRUE(log.contains(std::string(kWarn) + "[UPDATER] Ignoring manifest that does not match linux (url=" +
                             second_url() + " name=\"KestroVadu-2.0.0.exe\")"));
    // A manifest that is readable but meant for something else has its own warning and must not be
    // reported a second time as a failed candidate.
    EXPECT_FALSE(log.contains("Manifest candidate failed"));

    // With both candidates of another product the outcome changes to that reason, again with the
    // address of the last one.
    serve_second(Reply::json(200, other.dump()));
    outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "manifest at " + second_url() + " does not look like Kestro Vadu");
}

TEST_F(Check, BasesThatCannotBeUsedFailBeforeAnyRequest) {
    // Without a scheme the base cannot be parsed, and the check fails before it has candidates.
    // The parser's own words follow the colon, so the prefix alone is compared.
    auto outcome = run_update_check("1.0.0", std::nullopt, context("updates.example/feed"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text.rfind("invalid auto update manifest URL updates.example/feed: ", 0), 0u);

    // Plain http to a host that is not loopback is refused by the address policy. This base does
    // not end in "version", so the candidate path is added below it, and the error is that of the
    // last candidate.
    outcome = run_update_check("1.0.0", std::nullopt, context("http://updates.example/feed"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text,
              "failed to fetch update manifest: insecure address "
              "http://updates.example/feed/linux/default/prod.json" +
                  std::string(kQuery) + ": updates come over https only");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Check, ANewerVersionIsDownloadedVerifiedAndStarted) {
    auto m = manifest_json();
    // Blanks and upper-case hexadecimal in the document are tolerated.
    m["md5"] = "  " + upper(m["md5"].get<std::string>()) + " ";
    // Trimmed for the announcement: " Bug fixes " is logged as "Bug fixes" after the dash.
    m["comment"] = " Bug fixes ";
    serve_first(Reply::json(200, m.dump()));
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_TRUE(outcome->launched);
    EXPECT_TRUE(log.contains(std::string(kInfo) +
                             "[UPDATER] Update available: 1.0.0 → 2.0.0 (KestroVadu-2.0.0.run) — Bug fixes"));
    EXPECT_TRUE(log.contains(std::string(kInfo) + "[UPDATER] Update launched from " + installer_path().string()));
    ASSERT_EQ(launcher->launches().size(), 1u);
    EXPECT_EQ(launcher->launches()[0].program, installer_path());
    // The launcher must receive the downloaded bytes, not just the right path.
    EXPECT_EQ(launcher->launches()[0].bytes, payload);
    EXPECT_EQ(testing::read_file(installer_path()), payload);
}

TEST_F(Check, ABlankCommentAddsNothingToTheAnnouncement) {
    auto m = manifest_json();
    m["comment"] = " ";
    serve_first(Reply::json(200, m.dump()));
    ASSERT_TRUE(run().ok());
    const auto lines = log.lines();
    auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[UPDATER] Update available:") != std::string::npos;
    });
    ASSERT_NE(it, lines.end());
    // Compared to the very end of the line, newline included, so that a dash with nothing behind
    // it would be noticed.
    EXPECT_EQ(it->substr(it->find("[UPDATER]")), "[UPDATER] Update available: 1.0.0 → 2.0.0 (KestroVadu-2.0.0.run)\n");
}

TEST_F(Check, EditingThatBeganDuringTheCheckHoldsTheVerifiedInstallerBack) {
    serve_first(Reply::json(200, manifest_json().dump()));
    // The check asks for these counts after the download, so the installer is already verified and
    // in place when the launch is held back.
    busy_at_launch = {1, 0};
    auto outcome = run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_FALSE(outcome->launched);
    // A check that is held back is a success, not an error; the counts in the outcome tell the
    // caller why nothing was started.
    EXPECT_EQ(outcome->busy_at_launch, (BusyCounts{1, 0}));
    EXPECT_TRUE(launcher->launches().empty());
    EXPECT_EQ(testing::read_file(installer_path()), payload);

    // The next check reuses it and starts it.
    busy_at_launch = {};
    outcome = run();
    ASSERT_TRUE(outcome.ok());
    EXPECT_TRUE(outcome->launched);
    // The requests of both runs are counted together, so 1 means that the second run fetched
    // nothing.
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u);
    EXPECT_TRUE(log.contains("[UPDATER] Reusing already downloaded installer " + installer_path().string()));
}

TEST_F(Check, InstallerFailuresAreTheOutcome) {
    serve_first(Reply::json(200, manifest_json().dump()));
    // Takes the place of the installer reply that SetUp registered.
    server.on("GET", "/dl/KestroVadu-2.0.0.run", Reply::empty(404));
    auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "unexpected update binary status 404");

    // The download works again, so the failure that follows can come from the launch alone.
    server.on("GET", "/dl/KestroVadu-2.0.0.run", Reply{200, payload, "application/octet-stream", {}, {}});
    launcher->fail_with("Exec format error");
    outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().text, "failed to launch installer " + installer_path().string() + ": Exec format error");
    EXPECT_TRUE(fs::exists(installer_path()));  // verified, kept for the next cycle
}

}  // namespace
}  // namespace kestro_vadu::updater

/*
 * Checks which addresses an update may come from, first by handing URLs straight to the policy
 * functions, then by running the manifest fetch and the installer download against local servers.
 * One table of loopback look-alikes feeds both halves, so a spelling added there is tried as a
 * bare verdict and as a real fetch. The fixture serves the same installer over IPv4 and IPv6
 * loopback, and its positive test shows that these servers can be reached, which gives the
 * refusals in the last test their meaning.
 */
#include "updater/address_policy.h"

#include <gtest/gtest.h>

#include "base/md5.h"
#include "support/any_name_resolver.h"
#include "support/fake_server.h"
#include "support/folder_watch.h"
#include "support/temp_dir.h"
#include "updater/check.h"
#include "updater/installer.h"

namespace kestro_vadu::updater {
namespace {

namespace fs = std::filesystem;
using testing::AnyNameResolver;
using testing::FakeServer;
using testing::FolderWatch;
using testing::Reply;

// Hosts a browser reads as the loopback address that the HTTP client takes
// for names and asks the name service about (a trailing dot, written plain,
// percent-encoded or as a full stop of another script), that are no address
// written out as the client uses it, or that sit in an authority the client
// splits elsewhere ("\\" ends it for a browser only).
const char* const kLoopbackSpellings[] = {
    "127.0.0.1.",
    "127.0.0.1%2e",
    "127.0.0.1%2E",
    "127.0.0.1%E3%80%82",
    "127.0.0.1%ef%bc%8e",
    "127.0.0.1\xE3\x80\x82",
    "127.0.0.1\xEF\xBC\x8E",
    "0x7f000001.",
    "0x7f000001",
    "0x7f.1",
    "2130706433",
    "127.1",
    "0177.0.0.1",
    "127.000.000.001",
    "%31%32%37.0.0.1",
    "[0:0:0:0:0:0:0:1]",
    "[::0001]",
    "127.0.0.1\\@localhost",
    "a@b@127.0.0.1",
};

TEST(UpdateAddress, PlainHttpNeedsALoopbackAddressWrittenAsTheClientUsesIt) {
    for (const char* host : kLoopbackSpellings) {
        const std::string url = std::string("http://") + host + ":8080/feed";
        auto verdict = check_update_address(url);
        ASSERT_FALSE(verdict.ok()) << url;
        EXPECT_EQ(verdict.error().text, "insecure address " + url + ": updates come over https only");
    }
    struct Case {
        const char* url;
        std::optional<std::string> pinned;  // the address a plain http URL is held to
    };
    const Case accepted[] = {
        {"http://127.0.0.1:8080/feed", "127.0.0.1"},
        {"http://127.0.0.1/feed", "127.0.0.1"},
        {"HTTP://127.0.0.1/feed", "127.0.0.1"},
        {"http://127.0.0.2:4567", "127.0.0.2"},
        {"http://user:pw@127.0.0.1:9/", "127.0.0.1"},
        {"http://[::1]:8080/feed", "::1"},
        // Over https the certificate names the host, however it is spelled.
        {"https://127.0.0.1./feed", std::nullopt},
        {"https://updates.example/feed", std::nullopt},
    };
    for (const auto& c : accepted) {
        auto verdict = check_update_address(c.url);
        ASSERT_TRUE(verdict.ok()) << c.url << ": " << verdict.error().text;
        EXPECT_EQ(verdict->pinned_address, c.pinned) << c.url;
    }
}

TEST(UpdateAddress, EveryHopOfARequestIsHeldToTheSameRules) {
    auto request = update_request("http://127.0.0.1:8080/feed", {});
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->pinned_address, "127.0.0.1");
    EXPECT_TRUE(request->redirects_https_only);
    // An assertion that ends the test, because the lines below call check_hop.
    ASSERT_TRUE(request->check_hop);
    EXPECT_TRUE(request->check_hop("http://127.0.0.1:8080/feed", "127.0.0.1").ok());
    // The pin holds plain http only: an https hop passes although another address answered.
    EXPECT_TRUE(request->check_hop("https://cdn.example/feed", "203.0.113.7").ok());
    // The URL is the accepted one; only the answering address differs, so this refusal comes from
    // the pin.
    auto elsewhere = request->check_hop("http://127.0.0.1:8080/feed", "203.0.113.7");
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(elsewhere.error().text, "http://127.0.0.1:8080/feed was answered from 203.0.113.7, not from 127.0.0.1");
    // The reverse case: the right address answered, but the trailing dot in the URL is enough for
    // a refusal.
    auto spelled = request->check_hop("http://127.0.0.1.:8080/feed", "127.0.0.1");
    ASSERT_FALSE(spelled.ok());
    EXPECT_EQ(spelled.error().text, "insecure address http://127.0.0.1.:8080/feed: updates come over https only");

    auto refused = update_request("http://127.0.0.1.:8080/feed", {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "insecure address http://127.0.0.1.:8080/feed: updates come over https only");
}

class SpelledLoopback : public ::testing::Test {
protected:
    const std::string payload = "#!/bin/sh\nexit 0\n";
    testing::TempDir dir;
    // Built from dir, so dir has to stay declared above it.
    fs::path folder = dir.path() / "updates";
    FakeServer server;
    FakeServer server6{"::1"};

    void SetUp() override {
        // Pointers, because a braced list of the servers themselves would hold copies and the
        // replies would not be set on the fixture's own.
        for (FakeServer* s : {&server, &server6}) {
            s->on("GET", "/dl/KestroVadu-2.0.0.run", Reply{200, payload, "application/octet-stream", {}, {}});
            s->on("GET", "/feed/version", Reply::json(200, manifest_json(s->port()).dump()));
        }
    }
    UpdateManifest manifest(const std::string& url) const {
        // The digest is computed from the same payload the servers send, so a refused download
        // cannot be put down to a mismatch.
        return {"2.0.0", "KestroVadu-2.0.0.run",
                base::md5_hex({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}), url, ""};
    }
    nlohmann::json manifest_json(int port) const {
        const auto m = manifest("http://127.0.0.1:" + std::to_string(port) + "/dl/KestroVadu-2.0.0.run");
        return {{"version", m.version}, {"name", m.name}, {"md5", m.md5}, {"url", m.url}};
    }
    api::HttpClient client = *api::base_http_client_builder().build();
    // Inserts the host as given, so an IPv6 address must arrive in its brackets.
    std::string url_at(const std::string& host, int port, const char* path) const {
        return "http://" + host + ":" + std::to_string(port) + path;
    }
};

TEST_F(SpelledLoopback, TheAddressesWrittenOutReachTheTestsServers) {
    for (const auto& [host, port] : {std::pair<std::string, int>{"127.0.0.1", server.port()},
                                     std::pair<std::string, int>{"[::1]", server6.port()}}) {
        SCOPED_TRACE(host);
        AnyNameResolver dns;
        // Both rounds use the same file name and digest; clearing the folder keeps the first
        // round's installer out of the second.
        fs::remove_all(folder);
        auto fetched = fetch_manifest_candidate(client, url_at(host, port, "/feed/version"), {});
        ASSERT_TRUE(fetched.ok()) << fetched.error().text;
        auto path = download_installer(manifest(url_at(host, port, "/dl/KestroVadu-2.0.0.run")), folder, {});
        ASSERT_TRUE(path.ok()) << path.error().text;
        EXPECT_EQ(testing::read_file(path->path()), payload);
        EXPECT_TRUE(dns.names().empty());
    }
    EXPECT_EQ(server.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u);
    EXPECT_EQ(server6.count("GET", "/dl/KestroVadu-2.0.0.run"), 1u);
}

// The name service here answers every name with 127.0.0.1, where the
// server waits: had a spelling been fetched, the server would have seen it
// and the installer would have reached the updates folder.
TEST_F(SpelledLoopback, ANameSpelledLikeTheLoopbackAddressIsNeitherLookedUpNorFetched) {
    FolderWatch watch(folder);
    ASSERT_TRUE(watch.ok());
    AnyNameResolver dns;
    for (const char* host : kLoopbackSpellings) {
        SCOPED_TRACE(host);
        const std::string feed = url_at(host, server.port(), "/feed/version");
        auto fetched = fetch_manifest_candidate(client, feed, {});
        ASSERT_FALSE(fetched.ok());
        // Comparing the whole text tells a policy refusal from a failed connection, which would
        // also leave fetched without a value.
        EXPECT_EQ(fetched.error().text,
                  "failed to fetch update manifest: insecure address " + feed + ": updates come over https only");

        const std::string binary = url_at(host, server.port(), "/dl/KestroVadu-2.0.0.run");
        auto path = download_installer(manifest(binary), folder, {});
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error().text,
                  "failed to download update binary: insecure address " + binary + ": updates come over https only");
    }
    // Checked after the loop, so one lookup, request or file from any spelling fails the test. The
    // front() call runs only when the list is not empty.
    EXPECT_TRUE(dns.names().empty()) << dns.names().front();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(watch.names().empty()) << watch.names().front();
}

}  // namespace
}  // namespace kestro_vadu::updater

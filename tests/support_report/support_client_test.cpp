/*
 * Exercises the support server's HTTP calls one at a time, both the results they return and the
 * bytes they send. Login yields a token, the account answer yields the root folder's id, and each
 * folder creation takes a parent id and yields the next one, which an upload finally needs; the
 * token goes with the calls after login. Tests swap the fake server's replies to provoke failures
 * and compare the error texts, so a change of wording in the client breaks them.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/dead_port.h"
#include "support/fake_server.h"
#include "support/fake_support_server.h"
#include "support/temp_dir.h"
#include "support_report/support_client.h"

namespace kestro_vadu::support_report {
namespace {

namespace fs = std::filesystem;
using testing::FakeSupportServer;
using testing::Reply;
using namespace std::chrono_literals;

api::HttpClient http_client() {
    auto built = api::base_http_client_builder().timeout(10s).build();
    // An EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
    // function that has a result.
    EXPECT_TRUE(built.ok());
    return std::move(*built);
}

class SupportClientTest : public ::testing::Test {
protected:
    SupportClient client() { return SupportClient{http_client(), server_.base_url()}; }
    // These are the credentials the fake server accepts, so a login succeeds unless a test changes
    // them or the reply.
    SupportAccount account() { return SupportAccount{server_.base_url(), server_.user(), server_.password()}; }

    FakeSupportServer server_;
    testing::TempDir dir_;
};

TEST_F(SupportClientTest, SignsInReadsTheRootCreatesAChainAndUploadsAFile) {
    auto c = client();
    auto token = support_login(c, account());
    ASSERT_TRUE(token.ok()) << token.error().text;
    EXPECT_EQ(*token, server_.token());

    auto info = support_account_info(c, *token);
    ASSERT_TRUE(info.ok()) << info.error().text;
    auto root = support_root_folder_id(*info);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(*root, server_.root_id());

    auto first = support_create_folder(c, *token, "files.example", *root);
    ASSERT_TRUE(first.ok()) << first.error().text;
    // The first folder's id is the parent here; passing the root id again would put both on one
    // level and change the path checked below.
    auto second = support_create_folder(c, *token, "alice_42", *first);
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_EQ(server_.path_of(*second), "files.example/alice_42");

    const fs::path gz = dir_.path() / "active_sessions.json.gz";
    // The length is given because the bytes contain zeros, at which a plain C string would end. A
    // line break followed by two dashes also looks like the start of a multipart boundary and must
    // reach the server as content.
    const std::string bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00\r\n--x", 17);
    testing::write_file(gz, bytes);
    auto up = support_upload_file(c, *token, *second, "active_sessions.json.gz", gz);
    ASSERT_TRUE(up.ok()) << up.error().text;
    ASSERT_EQ(server_.uploads().size(), 1u);
    EXPECT_EQ(server_.uploads()[0].folder_id, *second);
    EXPECT_EQ(server_.uploads()[0].content, bytes);

    // What went over the wire.
    auto login = server_.requests_to("POST", "/api/auth").at(0);
    EXPECT_FALSE(login.has_header("Authorization"));
    EXPECT_EQ(login.header("Content-Type"), "application/json");
    // Compared as text, so the key order counts: password stands before user.
    EXPECT_EQ(login.body, R"({"password":")" + server_.password() + R"(","user":")" + server_.user() + R"("})");

    for (const auto& r : server_.requests()) {
        if (r.path == "/api/auth") continue;
        EXPECT_EQ(r.header("Authorization"), "Bearer " + server_.token()) << r.path;
    }

    auto folders = server_.requests_to("POST", "/api/folder");
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].body, R"({"name":"files.example","parent_id":"9000"})");
    // The server sent the first id as a number; it goes back as a string.
    EXPECT_EQ(folders[1].body, R"({"name":"alice_42","parent_id":")" + *first + R"("})");
    EXPECT_EQ(folders[1].header("Content-Type"), "application/json");

    auto upload = server_.requests_to("POST", "/api/file/upload").at(0);
    EXPECT_EQ(upload.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
    EXPECT_FALSE(upload.header("Content-Length").empty()) << "the whole body is in memory, its length is stated";
    EXPECT_FALSE(upload.has_header("Transfer-Encoding"));
    ASSERT_EQ(upload.parts.size(), 2u);
    EXPECT_EQ(upload.parts[0].name, "folderId");
    EXPECT_EQ(upload.parts[0].content, *second);
    // The folder id is a plain form field, so it has neither file name nor content type, unlike
    // the file part.
    EXPECT_EQ(upload.parts[0].filename, "");
    EXPECT_EQ(upload.parts[0].content_type, "");
    EXPECT_EQ(upload.parts[1].name, "targetFile");
    EXPECT_EQ(upload.parts[1].filename, "active_sessions.json.gz");
    EXPECT_EQ(upload.parts[1].content_type, "application/octet-stream");
}

TEST_F(SupportClientTest, StatusesThatFailAndTheirTexts) {
    auto c = client();
    struct Case {
        std::string method, path;
        Reply reply;
        std::string error;  // empty: succeeds
    };
    // Success is defined per call. Creating a folder takes 200 and 201 but refuses 202 and 204,
    // while an upload takes 204 and ignores a body that is not JSON. Folder ids may be a number or
    // a string, 5 and "5" both giving "5", but 4.5 is a parse error. A code without a standard
    // reason phrase, such as 599, is shown as unknown.
    const Case cases[] = {
        {"POST", "/api/auth", Reply::json(401, "{}"), "Support login failed (401 Unauthorized)"},
        {"POST", "/api/auth", Reply::json(503, "{}"), "Support login failed (503 Service Unavailable)"},
        {"GET", "/api/account", Reply::json(500, "{}"), "GET /api/account returned 500 Internal Server Error"},
        {"GET", "/api/account", Reply::json(200, R"({"id":1,"login":"s"})"),
         "Failed to parse account info: error decoding response body"},
        {"POST", "/api/folder", Reply::json(201, R"({"id":5})"), ""},
        {"POST", "/api/folder", Reply::json(200, R"({"id":"5"})"), ""},
        {"POST", "/api/folder", Reply::json(202, R"({"id":5})"),
         "Failed to create folder \"level\" under 9000 (202 Accepted)"},
        {"POST", "/api/folder", Reply::empty(204), "Failed to create folder \"level\" under 9000 (204 No Content)"},
        {"POST", "/api/folder", Reply::json(200, R"({"id":4.5})"),
         "Failed to parse folder response: error decoding response body"},
        {"POST", "/api/folder", Reply::json(599, "{}"),
         "Failed to create folder \"level\" under 9000 (599 <unknown status code>)"},
        {"POST", "/api/file/upload", Reply::empty(204), ""},
        {"POST", "/api/file/upload", Reply{200, "not json", "text/plain", {}, {}}, ""},
        {"POST", "/api/file/upload", Reply::json(413, "{}"), "Upload failed (413 Payload Too Large)"},
        {"POST", "/api/file/upload", Reply::json(599, "{}"), "Upload failed (599 <unknown status code>)"},
    };
    const fs::path gz = dir_.path() / "x.gz";
    testing::write_file(gz, "gz");
    for (const auto& k : cases) {
        // Replaces the server's own answer for this route until the reset after the call, so cases
        // do not affect one another.
        server_.set_reply(k.method, k.path, k.reply);
        // Starts as a success and is overwritten by an error, which lets calls with different
        // result types share one check.
        base::Result<void> r;
        if (k.path == "/api/auth") {
            if (auto t = support_login(c, account()); !t) r = t.error();
        } else if (k.path == "/api/account") {
            if (auto a = support_account_info(c, server_.token()); !a) r = a.error();
        } else if (k.path == "/api/folder") {
            auto f = support_create_folder(c, server_.token(), "level", "9000");
            if (!f) {
                r = f.error();
            } else {
                EXPECT_EQ(*f, "5");
            }
        } else {
            r = support_upload_file(c, server_.token(), "9000", "x.gz", gz);
        }
        server_.set_reply(k.method, k.path, std::nullopt);
        if (k.error.empty()) {
            EXPECT_TRUE(r.ok()) << k.path << " " << k.reply.status << ": " << (r.ok() ? "" : r.error().text);
        } else {
            EXPECT_EQ(r.ok() ? "" : r.error().text, k.error) << k.path << " " << k.reply.status;
        }
    }
}

TEST_F(SupportClientTest, LoginTokensAndTheHeaderTheyMake) {
    auto c = client();
    // An empty body gives no token at all, unlike the empty token string tested below.
    server_.set_reply("POST", "/api/auth", Reply{200, "", "text/plain", {}, {}});
    auto none = support_login(c, account());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text, "No token in support server response");

    // A body that is not a JSON object is taken as the token itself, without surrounding blanks
    // and quotes.
    server_.set_reply("POST", "/api/auth", Reply{200, "  \"raw-token\"\n", "text/plain", {}, {}});
    EXPECT_EQ(*support_login(c, account()), "raw-token");

    // An empty token is still a token: the next requests carry "Bearer ".
    server_.set_reply("POST", "/api/auth", Reply::json(200, R"({"token":""})"));
    auto empty = support_login(c, account());
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
    (void)support_account_info(c, *empty);
    EXPECT_EQ(support_auth_headers(""), (api::Headers{{"Authorization", "Bearer "}}));
    // (HTTP drops the trailing blank of a header value on the way.)
    EXPECT_EQ(server_.requests_to("GET", "/api/account").back().header("Authorization"), "Bearer");
    EXPECT_EQ(support_auth_headers("t"), (api::Headers{{"Authorization", "Bearer t"}}));

    // A token that would break the header line is not taken.
    server_.set_reply("POST", "/api/auth", Reply::json(200, R"({"token":"a\r\nX-Injected: 1"})"));
    // In JSON the escapes stand for a real carriage return and line feed, which would end the
    // Authorization line and start another header.
    auto bad = support_login(c, account());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "Support server sent a token that cannot be sent back");

    // Gives the login back to the server's own check, which refuses the password set below.
    server_.set_reply("POST", "/api/auth", std::nullopt);
    SupportAccount wrong = account();
    wrong.password = "guess";
    EXPECT_EQ(support_login(c, wrong).error().text, "Support login failed (401 Unauthorized)");
}

// The password is for the support server alone: a login answered with a
// redirect is not followed, whatever the redirect's kind.
TEST_F(SupportClientTest, ALoginRedirectedElsewhereIsNotFollowed) {
    // This server would hand out a token, so following the redirect would show as a successful
    // login or as a request recorded here.
    testing::FakeServer elsewhere("127.0.0.2");
    elsewhere.on("POST", "/api/auth", Reply::json(200, R"({"token":"stolen"})"));
    auto c = client();
    // 307 and 308 ask for the same method and body again, password included; the others are
    // commonly followed with a GET.
    for (int status : {301, 302, 303, 307, 308}) {
        server_.set_reply("POST", "/api/auth",
                          Reply{status, "", "text/plain", {{"Location", elsewhere.base_url() + "/api/auth"}}, {}});
        auto login = support_login(c, account());
        ASSERT_FALSE(login.ok()) << status;
        EXPECT_EQ(login.error().text.rfind("Support login failed (" + std::to_string(status), 0), 0u)
            << login.error().text;
    }
    // The message after the check is evaluated when it fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(elsewhere.requests().empty()) << elsewhere.requests().front().body;
}

TEST_F(SupportClientTest, UnreachableServerAndUnreadableFile) {
    testing::DeadPort port;
    const std::string base = port.base_url();
    SupportClient dead{http_client(), base};

    auto login = support_login(dead, SupportAccount{base, "u", "p"});
    ASSERT_FALSE(login.ok());
    // Checks the beginning of the text; what follows the address gives the underlying cause and is
    // left open.
    EXPECT_EQ(login.error().text.rfind(
                  "Support server unreachable: error sending request for url (" + base + "/api/auth): ", 0),
              0u)
        << login.error().text;
    EXPECT_EQ(support_account_info(dead, "t").error().text.rfind("GET /api/account failed: error sending request", 0),
              0u);
    EXPECT_EQ(
        support_create_folder(dead, "t", "n", "1")
            .error()
            .text.rfind("Folder creation request failed: error sending request for url (" + base + "/api/folder)", 0),
        0u);
    // The file must exist, or the call would fail on reading before it tried to connect.
    testing::write_file(dir_.path() / "x.gz", "gz");
    EXPECT_EQ(support_upload_file(dead, "t", "1", "x.gz", dir_.path() / "x.gz")
                  .error()
                  .text.rfind("Upload request failed: error sending request", 0),
              0u);

    // Uses the live server to show that the file is read before any request goes out.
    auto missing = support_upload_file(client(), server_.token(), "9000", "y.gz", dir_.path() / "y.gz");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "Cannot read gz file: No such file or directory");
    EXPECT_TRUE(server_.requests().empty()) << "nothing is sent";
}

}  // namespace
}  // namespace kestro_vadu::support_report

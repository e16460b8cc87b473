/*
 * Drives FakeServer through a real httplib client and checks the order of scripted replies, prefix
 * routes, the 404 for unrouted paths and the recorded requests.
 */
#include "support/fake_server.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace kestro_vadu::testing {
namespace {

TEST(FakeServer, answers_scripted_replies_and_records_requests) {
    FakeServer server("127.0.0.2");
    server.script("GET", "/api/file/1", {Reply::json(503, R"({"error":"busy"})"), Reply::json(200, R"({"id":1})")});
    server.on("POST", "/api/*", Reply::json(201, "{}"));

    httplib::Client client(server.address(), server.port());
    // The query takes no part in routing, so this request uses up the script's first reply and the
    // next two continue from there.
    auto first = client.Get("/api/file/1?x=1");
    auto second = client.Get("/api/file/1");
    auto third = client.Get("/api/file/1");
    auto posted = client.Post("/api/folder", R"({"name":"n"})", "application/json");
    auto missing = client.Get("/nothing");

    ASSERT_TRUE(first && second && third && posted && missing);
    EXPECT_EQ(first->status, 503);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(third->status, 200);  // the last reply repeats
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(missing->status, 404);

    auto reqs = server.requests_to("GET", "/api/file/1");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].query, "x=1");
    EXPECT_EQ(reqs[0].param("x"), "1");
    EXPECT_EQ(server.requests_to("POST", "/api/folder").at(0).body, R"({"name":"n"})");
    // Recording comes before routing, so a request answered with 404 is counted as well.
    EXPECT_EQ(server.count("GET", "/nothing"), 1u);
}

}  // namespace
}  // namespace kestro_vadu::testing

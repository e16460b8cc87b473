// The network switch in front of a test server: requests pass while it is
// on; while it is off every request fails in transport at once, also on a
// connection opened before; back on, the same address answers again.
#include "support/network_switch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fake_server.h"

namespace kestro_vadu::testing {
namespace {

TEST(NetworkSwitch, CutsTheServerOffAndBringsItBackOnTheSameAddress) {
    FakeServer server;
    server.on("GET", "/ping", Reply::json(200, R"({"ok":true})"));
    NetworkSwitch net(server.port());
    httplib::Client client("127.0.0.1", net.port());  // keeps its connection open between requests
    client.set_keep_alive(true);

    auto r = client.Get("/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"ok":true})");

    net.set_online(false);
    EXPECT_FALSE(client.Get("/ping"));
    httplib::Client fresh("127.0.0.1", net.port());
    EXPECT_FALSE(fresh.Get("/ping"));

    net.set_online(true);
    r = client.Get("/ping");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(server.count("GET", "/ping"), 2u);
}

TEST(NetworkSwitch, GoesOffAfterTheConnectionsItWasToldToLetThrough) {
    FakeServer server;
    server.on("GET", "/ping", Reply::json(200, "{}"));
    NetworkSwitch net(server.port());
    net.go_offline_after(1);
    httplib::Client first("127.0.0.1", net.port());
    EXPECT_TRUE(first.Get("/ping"));
    httplib::Client second("127.0.0.1", net.port());
    EXPECT_FALSE(second.Get("/ping"));
    EXPECT_FALSE(net.online());
}

}  // namespace
}  // namespace kestro_vadu::testing

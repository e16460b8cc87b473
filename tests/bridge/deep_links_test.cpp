/*
 * Follows an "lmedit:" link from its text to its effect: the query becomes a request or a list of
 * the names it had, repeats are filtered by time, and the request is then emitted to the front end
 * or put in the pending queue. Which of the two happens depends on a client for the platform and
 * on frontend_ready, and the tests set both through the fake application's state. Results may
 * arrive after the handler returns, so they are polled for. The last test covers the arguments a
 * second start may hand over.
 */
#include "bridge/deep_links.h"

#include <gtest/gtest.h>

#include <thread>

#include "bridge/params.h"
#include "bridge/pending_requests.h"
#include "support/fake_application.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace kestro_vadu::bridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::FakeClock;
using testing::LogCapture;

// The predicate runs repeatedly and once more after the deadline, so it must have no side effects.
// The limit is real time: advancing a FakeClock does not shorten it.
template <class Pred>
bool eventually(Pred pred) {
    auto end = std::chrono::steady_clock::now() + 3s;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return pred();
}

TEST(DeepLinks, ParametersOfTheQuery) {
    using R = DeepLinkRequest;
    const std::pair<const char*, std::variant<R, std::string>> cases[] = {
        {"fileId=42&platform=p", R{"42", "0", "https://p", std::nullopt}},
        {"file=&fileId=42&platform=p", R{"42", "0", "https://p", std::nullopt}},
        {"file=1&file=2&platform=p/", R{"2", "0", "https://p/", std::nullopt}},
        {"file=1&platform=http://p&folder=f&nonce=%20", R{"1", "f", "http://p", std::nullopt}},
        {"file=a+b&platform=p&nonce=x%2By", R{"a b", "0", "https://p", "x+y"}},
        {"FileId=1&platform=p", std::string("FileId, platform")},
        {"platform=p&b=1&a=2", std::string("a, b, platform")},
        {"", std::string("")},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(deep_link_request(query), expected) << query;
}

TEST(DeepLinks, ARepeatWithinTenSecondsIsIgnored) {
    FakeClock clock;
    RecentDeepLinks recent(clock);
    EXPECT_TRUE(recent.accept("lmedit:?a=1"));
    clock.advance(5s);
    EXPECT_FALSE(recent.accept("lmedit:?a=1"));  // does not extend the window
    EXPECT_TRUE(recent.accept("lmedit:?a=1&b=2"));
    EXPECT_TRUE(recent.accept("lmedit:?b=2&a=1"));  // another order is another URL
    // This is 10.5 s after the accepted link but only 5.5 s after the refused repeat, so it passes
    // only if the refusal left the window's start alone.
    clock.advance(5500ms);
    EXPECT_TRUE(recent.accept("lmedit:?a=1"));
}

class DeepLinkRoad : public ::testing::Test {
protected:
    // The key is fixed whatever base is given, so only links naming paired.example find this
    // client.
    void pair(const std::string& base) {
        api::ApiClient c(base);
        app_.state().clients->lock()->insert_or_assign("paired.example", c);
    }
    FakeApplication app_;
    FakeClock clock_;
    // Must stay below clock_: members are built in declaration order, and this one takes the clock
    // when it is constructed.
    RecentDeepLinks recent_{clock_};
};

TEST_F(DeepLinkRoad, EmitsOrDefersAndLogsEachDecision) {
    LogCapture log;
    pair("https://paired.example");
    handle_deep_link(app_, recent_, "lmedit://x/y?file=1&platform=paired.example");
    ASSERT_TRUE(eventually([&] { return app_.state().pending_vadu_requests->lock()->size() == 1; }));
    EXPECT_TRUE(
        log.contains("[DEEP-LINK] Deferring edit-request for file=1 platform=https://paired.example (client=true, "
                     "frontend_ready=false)"));

    app_.state().frontend_ready->store(true);
    handle_deep_link(app_, recent_, "lmedit:?file=2&platform=paired.example&folder=f");
    ASSERT_TRUE(eventually([&] { return app_.events_named("vadu-request").size() == 1; }));
    EXPECT_EQ(app_.events_named("vadu-request")[0], vadu_request_payload("2", "f", "https://paired.example", {}));
    EXPECT_TRUE(log.contains("[DEEP-LINK] Dispatching edit-request for file=2 platform=https://paired.example"));

    handle_deep_link(app_, recent_, "lmedit:?file=3&platform=unpaired.example");
    ASSERT_TRUE(eventually([&] { return log.contains("(client=false, frontend_ready=true)"); }));
    // All three links raised the panel, the two deferred ones included.
    EXPECT_EQ(app_.panel_shown(), 3);
}

TEST_F(DeepLinkRoad, MissingValuesAndRepeatsDoNothingElse) {
    LogCapture log;
    handle_deep_link(app_, recent_, "lmedit:?FileId=1&platform=p&access_token=secret");
    EXPECT_TRUE(log.contains(
        "[DEEP-LINK] Missing required params (need file + platform) — got [FileId, access_token, platform]. If the "
        "file id is there under another name, this agent is too old for it."));
    on_deep_link_event(app_, recent_, {"lmedit:?file=1&platform=p&token=secret"});
    // The clock has not moved, so this repeat falls inside the window: it is logged like the
    // first, but adds no queue entry and no panel.
    on_deep_link_event(app_, recent_, {"lmedit:?file=1&platform=p&token=secret"});
    EXPECT_EQ(log.count("[DEEP-LINK] Received: lmedit:?file=1&platform=p&token=[REDACTED]"), 2u);
    EXPECT_FALSE(log.contains("secret"));
    ASSERT_TRUE(eventually([&] { return app_.state().pending_vadu_requests->lock()->size() == 1; }));
    EXPECT_EQ(app_.panel_shown(), 1);
    // A list holding a text that is no URL is dropped whole.
    on_deep_link_event(app_, recent_, {"lmedit:?file=9&platform=p", "not a url"});
    // Still two, so neither the dropped list nor the direct handle_deep_link call above wrote a
    // Received line.
    EXPECT_EQ(log.count("[DEEP-LINK] Received:"), 2u);
}

// A URL is returned only for exactly two arguments, the second with the lmedit scheme in either
// case of letters, and its text is left unchanged. Two links at once yield nothing rather than the
// first.
TEST(DeepLinks, SecondStartHandsOverOnlyProgramAndOneUrl) {
    const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
        {{"/usr/bin/kestro-vadu", "lmedit:?file=1&platform=p"}, "lmedit:?file=1&platform=p"},
        {{"/usr/bin/kestro-vadu", "LMEDIT://open?file=1"}, "LMEDIT://open?file=1"},
        {{"/usr/bin/kestro-vadu"}, std::nullopt},
        {{"/usr/bin/kestro-vadu", "lmedit:?a", "lmedit:?b"}, std::nullopt},
        {{"/usr/bin/kestro-vadu", "--flag"}, std::nullopt},
        {{"/usr/bin/kestro-vadu", "https://p/x"}, std::nullopt},
    };
    for (const auto& [args, url] : cases) EXPECT_EQ(second_instance_url(args), url) << args.size();
}

}  // namespace
}  // namespace kestro_vadu::bridge

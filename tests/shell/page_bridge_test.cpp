/*
 * Checks both ends of the channel between the pages and the shell. On the C++ side, raw message
 * texts, window options, sizes and addresses go through the readers, which must refuse whatever
 * does not have the expected form. On the page side, the real page script runs in a JavaScriptCore
 * context without a browser: a call goes from the script to a recording message channel, and the
 * JSON answer settles the promise of the caller. Events take the opposite way, as scripts that are
 * evaluated in the page.
 */
#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <string>

#include "app/app_context.h"
#include "base/json_reader.h"
#include "shell/page_bridge.h"

namespace kestro_vadu::shell {
namespace {

using nlohmann::json;

TEST(PageAddresses, only_pages_of_the_application_get_an_address) {
    const struct {
        const char* page;
        const char* uri;  // nullptr: refused
    } cases[] = {
        {"index.html", "kestro://localhost/index.html"},
        {"/index.html", "kestro://localhost/index.html"},
        {"index.html?view=x#top", "kestro://localhost/index.html?view=x#top"},
        {"", "kestro://localhost/"},
        {"https://evil.example/", nullptr},
        {"//evil.example/index.html", nullptr},
        {"javascript:alert(1)", nullptr},
        {"file:///etc/passwd", nullptr},
        {"kestro://other/index.html", nullptr},
        {"a\\b.html", nullptr},
    };
    for (const auto& c : cases) {
        auto r = app_page_uri(c.page);
        if (c.uri == nullptr) {
            EXPECT_FALSE(r.ok()) << c.page;
        } else {
            ASSERT_TRUE(r.ok()) << c.page;
            EXPECT_EQ(*r, c.uri);
            EXPECT_TRUE(is_app_uri(*r));
        }
    }
    for (const char* other : {"kestro://localhost", "kestro://localhost.evil.example/x", "kestro://localhostx/",
                              "https://localhost/index.html", "about:blank"})
        EXPECT_FALSE(is_app_uri(other)) << other;
}

TEST(PageCalls, messages_are_read_strictly) {
    auto ok = parse_page_call(R"({"cmd":"get_language","args":{"a":1}})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->cmd, "get_language");
    EXPECT_EQ(ok->args, json({{"a", 1}}));
    // Missing and null arguments both become an empty object, so a command can look up keys
    // without first checking the type.
    for (const char* no_args : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
        auto r = parse_page_call(no_args);
        ASSERT_TRUE(r.ok()) << no_args;
        EXPECT_TRUE(r->args.is_object() && r->args.empty());
    }
    // Arguments of another type are refused rather than replaced by an empty object, and cmd must
    // be present and a string.
    for (const char* bad : {"", "not json", "[1]", R"({"args":{}})", R"({"cmd":7})", R"({"cmd":"x","args":[1]})",
                            R"({"cmd":"x","args":"a"})"})
        EXPECT_FALSE(parse_page_call(bad).ok()) << bad;
}

TEST(PageCalls, nesting_deeper_than_the_strict_readers_limit_is_refused) {
    // {"cmd":"x","args":{"a":[[[...]]]}}: the envelope and the arguments take
    // two levels, the arrays the rest.
    auto nested = [](std::size_t levels) {
        // For 5 levels this writes the two objects and three arrays. levels must be at least 2, as
        // the unsigned subtraction would wrap around below that.
        return R"({"cmd":"x","args":{"a":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
    };
    EXPECT_TRUE(parse_page_call(nested(base::json::kMaxDepth)).ok());
    // One level over the limit fixes the exact border. At 100,000 levels a reader that recursed
    // without a limit could exhaust the stack, so the refusal has to come as an ordinary error.
    for (std::size_t levels : {base::json::kMaxDepth + 1, std::size_t{100'000}}) {
        auto r = parse_page_call(nested(levels));
        ASSERT_FALSE(r.ok()) << levels;
        EXPECT_EQ(r.error().text, "malformed message from the page: nested too deeply");
    }
}

// The error has to name the key at fault, since the text is what the caller gets to see. Values
// are not converted: the text "3" is no height and "yes" is no boolean.
TEST(PageCalls, window_creation_options_are_checked) {
    auto ok = read_create_options(json::parse(
        R"({"options":{"label":"conflict","url":"index.html","title":"T","width":480,"height":420,
            "center":true,"resizable":false,"decorations":true,"alwaysOnTop":true,"focus":true,
            "skipTaskbar":false,"visibleOnAllWorkspaces":false}})"));
    ASSERT_TRUE(ok.ok()) << ok.error().text;
    EXPECT_EQ(ok->label, "conflict");
    EXPECT_EQ(ok->title, "T");
    EXPECT_EQ(ok->width, 480);
    EXPECT_TRUE(ok->center);
    EXPECT_FALSE(ok->resizable);
    EXPECT_TRUE(ok->always_on_top);

    const struct {
        const char* args;
        const char* error_part;
    } bad[] = {
        {R"({})", "missing required key options"},
        {R"({"options":{"title":"T"}})", "missing required key label"},
        {R"({"options":{"label":"con flict"}})", "window labels may hold only"},
        {R"({"options":{"label":""}})", "window labels may hold only"},
        {R"({"options":{"label":"c","width":-1}})", "invalid args `width`"},
        {R"({"options":{"label":"c","height":"3"}})", "invalid args `height`"},
        {R"({"options":{"label":"c","resizable":"yes"}})", "invalid args `resizable`"},
        {R"({"options":{"label":"c","url":5}})", "invalid args `url`"},
    };
    for (const auto& c : bad) {
        auto r = read_create_options(json::parse(c.args));
        ASSERT_FALSE(r.ok()) << c.args;
        // The expected text may stand anywhere in the message, so wording around it can change
        // without breaking the case.
        EXPECT_NE(r.error().text.find(c.error_part), std::string::npos) << r.error().text;
    }
}

// The size may stand directly under value or be wrapped once more in Logical; both forms must give
// the same numbers. Zero counts as not positive, and a missing height is an error, not a default.
TEST(PageCalls, logical_sizes_must_be_positive) {
    for (const char* ok :
         {R"({"value":{"width":400,"height":300.5}})", R"({"value":{"Logical":{"width":400,"height":300.5}}})"}) {
        auto r = read_logical_size(json::parse(ok));
        ASSERT_TRUE(r.ok()) << ok;
        EXPECT_EQ(r->width, 400);
        // 300.5 has an exact binary form, so comparing for equality is sound here.
        EXPECT_EQ(r->height, 300.5);
    }
    for (const char* bad : {R"({})", R"({"value":3})", R"({"value":{"width":0,"height":3}})",
                            R"({"value":{"width":4}})", R"({"value":{"width":"4","height":3}})"})
        EXPECT_FALSE(read_logical_size(json::parse(bad)).ok()) << bad;
}

// The rule is compiled from the pattern in the application's context, so a change to that pattern
// is checked here too. It has to cover the target from its first character: one leading space is
// enough for a refusal. Capital letters in the scheme are refused as well, and so is a scheme with
// nothing after it.
TEST(OpenUrl, only_web_mail_and_telephone_addresses_may_be_opened) {
    const auto ctx = app::build_app_context(nullptr, agent::default_agent_config());
    const std::optional<std::regex> rule(std::regex(ctx.open_url.pattern, std::regex::ECMAScript));
    const struct {
        const char* target;
        bool allowed;
    } cases[] = {
        {"https://app.kestro.example/files/1", true},
        {"http://intranet/page", true},
        {"mailto:support@kestro.example", true},
        {"tel:0123456789", true},
        {"file:///etc/passwd", false},
        {"/home/user/report.docx", false},
        {"https://", false},
        {"mailto:", false},
        {"javascript:alert(1)", false},
        {" https://app.kestro.example", false},
        {"HTTPS://app.kestro.example", false},
        {"smb://server/share", false},
    };
    for (const auto& c : cases) EXPECT_EQ(may_open_url(rule, c.target), c.allowed) << c.target;
    // Without a rule nothing may be opened, not even an address that the configured pattern
    // allows.
    EXPECT_FALSE(may_open_url(std::nullopt, "https://app.kestro.example"));
}

TEST(UrlScheme, arguments_of_the_scheme_are_picked_in_order) {
    const std::vector<std::string> args = {"/usr/bin/kestro-vadu",
                                           "lmedit://open?file=1",
                                           "--flag",
                                           "LMEDIT://open?file=2",
                                           "lmedit:",
                                           "lmeditx://no",
                                           "https://x"};
    EXPECT_EQ(scheme_urls({"lmedit"}, args, 1),
              (std::vector<std::string>{"lmedit://open?file=1", "LMEDIT://open?file=2"}));
    // The sole match sits at index 0, before the start of the search, so the result is empty.
    EXPECT_EQ(scheme_urls({"lmedit"}, {"lmedit://as-program-name"}, 1), std::vector<std::string>{});
    EXPECT_EQ(scheme_urls({}, args, 0), std::vector<std::string>{});
}

// The page script itself, run by JavaScriptCore against a stand-in for the
// script message channel that records every message and answers from a
// table.
class PageScript : public ::testing::Test {
protected:
    // A bare JavaScriptCore context has no window, so the global object takes that role and the
    // page script is evaluated after it is set up. The channel answers with JSON text, as { ok,
    // value } or { ok, error }, and a command missing from answers succeeds with null. A listen
    // call gets its own handler number back as the event id. settle writes the outcome into
    // result, where a later run can read it.
    void SetUp() override {
        ctx_ = jsc_context_new();
        run(R"JS(
            var window = globalThis;
            var console = { error() {} };
            var sent = [];
            var answers = {};
            var failTransport = false;
            window.webkit = { messageHandlers: { kv: { postMessage(text) {
                const m = JSON.parse(text);
                sent.push(m);
                if (failTransport) return Promise.reject(new Error('channel closed'));
                if (m.cmd === 'plugin:event|listen') return Promise.resolve(JSON.stringify({ ok: true, value: m.args.handler }));
                const a = answers[m.cmd];
                return Promise.resolve(a !== undefined ? a : JSON.stringify({ ok: true, value: null }));
            } } } };
            var result;
            var settle = (p) => p.then((v) => { result = 'ok:' + JSON.stringify(v); },
                                       (e) => { result = 'err:' + typeof e + ':' + e; });
        )JS");
        run(page_script_for(label_));
    }
    // Releases the reference from jsc_context_new in SetUp, once for each test.
    void TearDown() override { g_object_unref(ctx_); }

    // Evaluates a script and returns its value as text. A script that throws fails the test, and
    // the exception is cleared so that the next run does not report it again. Tests start a
    // promise in one run and read result in a later one, because the callbacks have not run yet
    // while the first script is still being evaluated.
    std::string run(const std::string& js) {
        JSCValue* v = jsc_context_evaluate(ctx_, js.c_str(), static_cast<gssize>(js.size()));
        if (JSCException* ex = jsc_context_get_exception(ctx_)) {
            ADD_FAILURE() << jsc_exception_get_message(ex) << " in " << js;
            jsc_context_clear_exception(ctx_);
        }
        // The caller owns both the text and the value: g_free releases the one and g_object_unref
        // the other.
        char* s = jsc_value_to_string(v);
        std::string out = s != nullptr ? s : "";
        g_free(s);
        g_object_unref(v);
        return out;
    }
    // The message travels as text and is parsed again, so tests compare JSON values and the order
    // of keys does not matter. At least one message must have been sent: otherwise the text is
    // "undefined" and the parse throws.
    json last_sent() { return json::parse(run("JSON.stringify(sent[sent.length - 1])")); }

    // SetUp builds the page script with this label, so it is the window that calls with a null
    // label refer to.
    std::string label_ = "main";
    JSCContext* ctx_ = nullptr;
};

// Each call is sent through the real script and the recorded message compared as a whole, so an
// extra or missing argument fails too. A null window label becomes "main", setFocus becomes
// set_focus, and the kind of an attention request is sent as type. A payload left out is sent as
// null, whereas "with" is left out altogether when no program is given.
TEST_F(PageScript, calls_map_to_the_commands_the_permission_set_names) {
    const struct {
        const char* call;
        const char* message;
    } cases[] = {
        {"k.invoke('get_language', {})", R"({"cmd":"get_language","args":{}})"},
        {"k.invoke('flush_pending_vadu_requests')", R"({"cmd":"flush_pending_vadu_requests","args":{}})"},
        {"k.window(null, 'show')", R"({"cmd":"plugin:window|show","args":{"label":"main"}})"},
        {"k.window('conflict', 'hide')", R"({"cmd":"plugin:window|hide","args":{"label":"conflict"}})"},
        {"k.window('conflict', 'close')", R"({"cmd":"plugin:window|close","args":{"label":"conflict"}})"},
        {"k.window('conflict', 'setFocus')", R"({"cmd":"plugin:window|set_focus","args":{"label":"conflict"}})"},
        {"k.window('conflict', 'unminimize')", R"({"cmd":"plugin:window|unminimize","args":{"label":"conflict"}})"},
        {"k.window('conflict', 'isVisible')", R"({"cmd":"plugin:window|is_visible","args":{"label":"conflict"}})"},
        {"k.window(null, 'getAllWindows')", R"({"cmd":"plugin:window|get_all_windows","args":{"label":"main"}})"},
        {"k.window(null, 'setSize', {width: 480, height: 300})",
         R"({"cmd":"plugin:window|set_size","args":{"label":"main","value":{"width":480,"height":300}}})"},
        {"k.window('conflict', 'requestUserAttention', {kind: 'Critical'})",
         R"({"cmd":"plugin:window|request_user_attention","args":{"label":"conflict","value":{"type":"Critical"}}})"},
        {"k.window(null, 'create', {label: 'conflict', url: 'index.html', width: 480})",
         R"({"cmd":"plugin:webview|create_webview_window","args":{"options":{"label":"conflict","url":"index.html","width":480}}})"},
        {"k.emitTo('conflict', 'conflict-request', {fileId: '7'})",
         R"({"cmd":"plugin:event|emit_to","args":{"target":{"kind":"AnyLabel","label":"conflict"},"event":"conflict-request","payload":{"fileId":"7"}}})"},
        {"k.emitTo('main', 'x')",
         R"({"cmd":"plugin:event|emit_to","args":{"target":{"kind":"AnyLabel","label":"main"},"event":"x","payload":null}})"},
        {"k.openUrl('https://app.kestro.example')",
         R"({"cmd":"plugin:shell|open","args":{"path":"https://app.kestro.example"}})"},
        {"k.openUrl('https://a.example', 'firefox')",
         R"({"cmd":"plugin:shell|open","args":{"path":"https://a.example","with":"firefox"}})"},
        {"k.clipboardReadText()", R"({"cmd":"plugin:clipboard-manager|read_text","args":{}})"},
        {"k.clipboardWriteText('abc')", R"({"cmd":"plugin:clipboard-manager|write_text","args":{"text":"abc"}})"},
    };
    for (const auto& c : cases) {
        // Declaring k again in the same context is allowed with var; let or const would throw from
        // the second case on.
        run(std::string("var k = window.__KV_INTERNALS__; settle(") + c.call + ");");
        EXPECT_EQ(last_sent(), json::parse(c.message)) << c.call;
        EXPECT_EQ(run("result").substr(0, 3), "ok:") << c.call;
    }
}

// A rejection has to carry a plain string, whatever the cause: an error answer, a broken channel
// or an unknown operation. The typeof in result tells a string from an Error object, whose text
// alone could look much the same.
TEST_F(PageScript, answers_resolve_and_failures_reject_with_a_text) {
    run(R"JS(answers['get_language'] = JSON.stringify({ ok: true, value: 'fr' });
             settle(window.__KV_INTERNALS__.invoke('get_language', {}));)JS");
    EXPECT_EQ(run("result"), "ok:\"fr\"");
    run(R"JS(answers['plugin:window|set_position'] = JSON.stringify({ ok: false, error: 'Command plugin:window|set_position not allowed by ACL' });
             settle(window.__KV_INTERNALS__.invoke('plugin:window|set_position', {}));)JS");
    EXPECT_EQ(run("result"), "err:string:Command plugin:window|set_position not allowed by ACL");
    // The channel rejects with an Error here, and the page must still receive just its message.
    run("failTransport = true; settle(window.__KV_INTERNALS__.invoke('get_language', {}));");
    EXPECT_EQ(run("result"), "err:string:channel closed");
    run("failTransport = false; settle(window.__KV_INTERNALS__.window(null, 'maximize'));");
    EXPECT_EQ(run("result"), "err:string:unknown window operation: maximize");
}

// The number 1 passes through the whole life of a listener: sent as handler, returned by the
// channel as the value of the promise, and sent back as eventId to stop listening.
TEST_F(PageScript, listeners_get_their_events_until_they_stop_listening) {
    run(R"JS(var got = [];
             var id;
             window.__KV_INTERNALS__.listen('file-synced', (p) => got.push(JSON.stringify(p))).then((v) => { id = v; });)JS");
    EXPECT_EQ(run("id"), "1");
    EXPECT_EQ(last_sent(), json::parse(R"({"cmd":"plugin:event|listen","args":{"event":"file-synced","handler":1}})"));

    // Payload texts that would break out of a naive script literal arrive intact,
    // object keys in ascending order.
    json payload = {{"z", "</script>\u2028\u2029\"'\\"}, {"a", {{"d", 1}, {"c", nullptr}}}};
    run(deliver_script("file-synced", payload));
    // An event of another name must not reach this listener, so the count below stays at 1.
    run(deliver_script("other-event", json{{"x", 1}}));
    EXPECT_EQ(run("got.length"), "1");
    EXPECT_EQ(json::parse(run("got[0]")), payload);
    // JSON.stringify keeps the order in which keys were created, so this shows the order in the
    // delivered script: "a" comes first although the payload was written with "z" first.
    EXPECT_EQ(run("got[0]").substr(0, 6), R"({"a":{)");

    run("window.__KV_INTERNALS__.unlisten(id);");
    EXPECT_EQ(last_sent(),
              json::parse(R"({"cmd":"plugin:event|unlisten","args":{"event":"file-synced","eventId":1}})"));
    // The same event again, now without a listener: got must not grow.
    run(deliver_script("file-synced", payload));
    EXPECT_EQ(run("got.length"), "1");
}

// The first assignment has no try around it, so it must be ignored without an exception, which run
// would report as a failure. The second may throw or be ignored; either way invoke must still be a
// function.
TEST_F(PageScript, the_interface_cannot_be_replaced_by_the_page) {
    run("window.__KV_INTERNALS__ = { invoke() { return 'hijacked'; } };");
    run("try { window.__KV_INTERNALS__.invoke = null; } catch (e) {}");
    EXPECT_EQ(run("typeof window.__KV_INTERNALS__.invoke"), "function");
    EXPECT_EQ(run("window.__KV_INTERNALS__.currentWindowLabel"), "main");
    // Running the script again (a second injection) keeps the first object.
    run(page_script_for("other"));
    // The second script carried the label "other"; had it replaced the object, a window could
    // change its own identity.
    EXPECT_EQ(run("window.__KV_INTERNALS__.currentWindowLabel"), "main");
}

// The label holds a quote, a closing parenthesis, a script end tag and a final backslash, each
// able to end a carelessly built literal early. A new context is needed because the one from SetUp
// already has an interface, which would keep the label "main".
TEST_F(PageScript, window_labels_are_embedded_as_data) {
    JSCContext* fresh = jsc_context_new();
    const std::string label = "a\"b');</script>\\";
    // With webkit undefined the script has no channel, yet it must still load and offer the label.
    const std::string js = "var window = globalThis; window.webkit = undefined;" + page_script_for(label) +
                           "window.__KV_INTERNALS__.currentWindowLabel";
    // A length of -1 tells JavaScriptCore that the text ends at its terminating zero.
    JSCValue* v = jsc_context_evaluate(fresh, js.c_str(), -1);
    char* s = jsc_value_to_string(v);
    EXPECT_EQ(std::string(s), label);
    g_free(s);
    g_object_unref(v);
    g_object_unref(fresh);
}

}  // namespace
}  // namespace kestro_vadu::shell

/*
 * Checks the AppContext that build_app_context assembles from the agent config: the panel window,
 * the identity, the content policy, the pattern for addresses that may be opened, and the
 * permissions for shell commands. The permission tests first look at the stored grants and then
 * ask allows() for decisions by command, window label and whether the page is local. The last test
 * covers glob_match, the matcher for patterns with wildcards, on its own.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include <regex>

#include "app/embedded_icons.h"

namespace kestro_vadu::app {
namespace {

// The null first argument is enough here, because the tests only read data from the finished
// context.
agent::AppContext context() {
    return build_app_context(nullptr, agent::default_agent_config());
}

TEST(AppContext, panel_window_is_hidden_frameless_fixed_size_on_top_and_off_the_taskbar) {
    const auto ctx = context();
    // Has to stop the test on failure, since the next line takes the first element.
    ASSERT_EQ(ctx.windows.size(), 1u);
    const auto& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Kestro Vadu");
    EXPECT_EQ(w.width, 420);
    EXPECT_EQ(w.height, 520);
    EXPECT_FALSE(w.x.has_value());
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.always_on_top);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_TRUE(w.focus);
    EXPECT_FALSE(w.zoom_hotkeys_enabled);
    EXPECT_EQ(ctx.identity.identifier, "fr.lumandra.vadu");
    EXPECT_EQ(ctx.identity.version, "1.0.0");
    EXPECT_EQ(ctx.package.crate_name, "kestro-edit");
    EXPECT_EQ(ctx.url_schemes, std::vector<std::string>{"lmedit"});
    ASSERT_TRUE(ctx.tray.has_value());
    EXPECT_EQ(ctx.tray->id, "main");
    // Compares addresses and not contents, as a copy would have equal bytes too. The image
    // function therefore has to return the same storage on each call.
    EXPECT_EQ(ctx.tray->icon_png.data(), tray_icon_normal_png().data());  // referenced, not copied
    EXPECT_EQ(ctx.window_icon_png.size(), window_icon_png().size());
}

TEST(AppContext, the_policy_allows_connections_only_to_the_two_platform_domains) {
    auto config = agent::default_agent_config();
    // Set before the context is built, because the policy text is put together there. Each domain
    // becomes one https entry with a leading wildcard, in the order of the list; such an entry
    // covers subdomains but not the bare domain.
    config.csp_connect_domains = {"kestro.example", "lumandra.example"};
    const auto ctx = build_app_context(nullptr, config);
    EXPECT_EQ(ctx.security.csp,
              "default-src 'self'; img-src 'self' data:; connect-src 'self' https://*.kestro.example "
              "https://*.lumandra.example");
    EXPECT_TRUE(ctx.security.amend_csp);
    EXPECT_FALSE(ctx.security.local_file_protocol);
}

TEST(AppContext, open_url_accepts_web_mail_and_phone_targets_only) {
    const auto ctx = context();
    const std::regex re(ctx.open_url.pattern);
    for (const char* ok :
         {"https://app.kestro.example/f/1", "http://localhost", "mailto:someone@example.org", "tel:0612"})
        EXPECT_TRUE(std::regex_search(ok, re)) << ok;
    for (const char* bad : {"file:///etc/passwd", "/etc/passwd", "https://", "javascript:alert(1)",
                            "mailto:", "xhttps://a.b", "ftp://a.b"})
        EXPECT_FALSE(std::regex_search(bad, re)) << bad;
}

TEST(PermissionSet, grants_106_shell_commands_to_the_two_windows) {
    const auto ctx = context();
    const auto& set = ctx.permissions;
    // An exact number, so that a command added to or dropped from the grants by accident is
    // noticed. Whoever changes the list on purpose has to change it here too.
    EXPECT_EQ(set.allowed.size(), 106u);
    EXPECT_TRUE(set.denied.empty());
    for (const auto& [key, grants] : set.allowed) {
        // One grant per command, for local pages only and bound to the two window labels. The
        // webview patterns are empty, so the window label alone has to match.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_TRUE(grants[0].local);
        EXPECT_EQ(grants[0].window_patterns, (std::vector<std::string>{"conflict", "main"}));
        EXPECT_TRUE(grants[0].webview_patterns.empty());
    }
}

TEST(PermissionSet, access_decisions) {
    const auto set = context().permissions;
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    };
    // A shell command needs a grant under its exact name, including upper and lower case. The
    // asker's label is plain text: "main*" is compared with the pattern "main" and fails, whereas
    // a star in the pattern would be a wildcard. The application's own commands carry no "plugin:"
    // prefix and need no grant, but they too are refused to a remote page.
    const Case cases[] = {
        {"plugin:window|set_position", "main", true, false},
        {"plugin:window|set_always_on_top", "main", true, false},
        {"plugin:notification|notify", "main", true, false},
        {"plugin:notification|notify", "conflict", true, false},
        {"plugin:dialog|message", "main", true, true},
        {"plugin:dialog|open", "main", true, false},
        {"plugin:dialog|save", "main", true, false},
        {"plugin:clipboard-manager|read_text", "main", true, true},
        {"plugin:clipboard-manager|write_text", "conflict", true, true},
        {"plugin:clipboard-manager|read_image", "main", true, false},
        {"plugin:shell|open", "conflict", true, true},
        {"plugin:shell|execute", "main", true, false},
        {"plugin:shell|spawn", "main", true, false},
        {"plugin:window|create", "main", true, true},
        {"plugin:webview|create_webview_window", "conflict", true, true},
        {"plugin:webview|create_webview", "main", true, false},
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|emit_to", "conflict", true, true},
        {"plugin:window|get_all_windows", "main", true, true},
        {"plugin:window|request_user_attention", "main", true, true},
        {"plugin:deep-link|get_current", "main", true, true},
        {"plugin:deep-link|register", "main", true, false},
        {"plugin:window|internal_toggle_maximize", "main", true, true},
        {"plugin:window|start_dragging", "main", true, false},
        // another label gets no shell command at all, own commands still run
        {"plugin:event|listen", "other", true, false},
        {"plugin:event|listen", "main*", true, false},
        {"get_language", "other", true, true},
        {"get_language", "conflict", true, true},
        // a remote page gets nothing
        {"plugin:event|listen", "main", false, false},
        {"get_language", "main", false, false},
        // exact names only
        {"plugin:window|Show", "main", true, false},
        {"plugin:Window|show", "main", true, false},
        {"plugin:window|show", "main", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.command << " from " << c.window << (c.local ? "" : " (remote)"));
        EXPECT_EQ(set.allows(c.command, c.window, c.window, c.local), c.allowed);
    }
    EXPECT_EQ(agent::PermissionSet::refusal_text("plugin:window|set_position"),
              "Command plugin:window|set_position not allowed by ACL");
}

TEST(PermissionSet, a_denied_entry_wins_over_a_grant) {
    auto set = context().permissions;
    // The pattern "nomatch" does not fit the window that asks, and the command is refused all the
    // same. An entry under the command's name is enough, even though the grant for main is still
    // there.
    set.denied["plugin:window|show"].push_back({true, {"nomatch"}, {}});
    EXPECT_FALSE(set.allows("plugin:window|show", "main", "main", true));
}

TEST(GlobMatch, wildcards_and_classes) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The pattern has to cover the whole text, and case counts. A star stands for any run, even an
    // empty one; a question mark needs exactly one character, so "m?in" does not fit "min".
    // Brackets list characters or ranges, an exclamation mark reverses them, and a bracket that is
    // never closed stands for itself.
    const Case cases[] = {
        {"main", "main", true},    {"main", "mainx", false},   {"main", "Main", false}, {"*", "", true},
        {"m*", "main", true},      {"*n", "main", true},       {"m?in", "main", true},  {"m?in", "min", false},
        {"[mc]ain", "cain", true}, {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},  {"[", "[", true},
        {"a*b*c", "aXbYc", true},  {"a*b*c", "aXbY", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent::glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

}  // namespace
}  // namespace kestro_vadu::app

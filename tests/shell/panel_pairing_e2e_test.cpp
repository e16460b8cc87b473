// A new user pairs the real agent: the panel opens by itself on the pairing
// form, the code is typed on the keyboard through the X server, the relay and
// the platform (our fakes) turn it into an account kept in a real Secret
// Service, and the accounts strip then names the account. Rendered by
// WebKitGTK, in English and in French.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>

#include "support/desktop_session.h"
#include "support/fake_platform.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStart = 60s;  // sanitizer builds start WebKit slowly
constexpr const char* kTitle = "Kestro Vadu";
constexpr const char* kCode = "AB12CD34";
constexpr const char* kAuthCode = "authz-e2e-1";

// Reports what the panel shows each time it changes, through the page's own
// bridge: the view, its title, the code field, the focus and the accounts bar.
constexpr const char* kProbe = R"JS(
(() => {
  const k = window.__KV_INTERNALS__;
  if (k.currentWindowLabel !== 'main') return;
  const text = (sel) => (document.querySelector(sel)?.textContent ?? '').trim();
  let last = '';
  setInterval(() => {
    const view = document.querySelector('[data-view]')?.getAttribute('data-view') ?? 'none';
    const field = document.querySelector('#pairing-code');
    const s = `view=${view} title=${text('.view-title')} field=${field ? field.value : '-'}` +
      ` focus=${document.activeElement?.id ?? ''} empty=${text('.empty-title')}` +
      ` login=${text('.bar-login')} host=${text('.bar-host')} error=${text('.msg.error')}`;
    if (s !== last) { last = s; k.invoke('log_ui', { level: 'info', message: 'probe ' + s }); }
  }, 150);
})();
)JS";

// A Secret Service on the desktop's bus with an unlocked login keyring, as
// a desktop session has one; stopped by its pid.
Child start_keyring(const DesktopSession& desk) {
    const fs::path password = desk.root() / "keyring-password";
    std::ofstream(password) << "\n";  // the (empty) password that creates and unlocks the login keyring
    Child keyring =
        spawn({"sh", "-c",
               "exec gnome-keyring-daemon --foreground --unlock --components=secrets < '" + password.string() + "'"},
              desk.agent_env(), desk.root() / "keyring.log");
    BusPeer peer(desk.bus_address());
    for (int i = 0; i < 250; ++i) {
        GVariant* r =
            g_dbus_connection_call_sync(peer.bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
        if (r != nullptr) {
            const gchar* path = nullptr;
            g_variant_get(r, "(&o)", &path);
            const bool ready = std::string(path) != "/";
            g_variant_unref(r);
            if (ready) return keyring;
        }
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the Secret Service did not come up";
    return keyring;
}

struct Language {
    const char* code;
    const char* title;  // of the pairing form
    const char* empty;  // of the empty session list
};

// Names the case in test listings.
void PrintTo(const Language& lang, std::ostream* os) {
    *os << lang.code;
}

class PanelPairing : public ::testing::TestWithParam<Language> {};

TEST_P(PanelPairing, a_new_user_types_the_code_and_the_accounts_strip_names_the_account) {
    const Language& lang = GetParam();
    FakePlatform platform("127.0.0.2");
    platform.expect_authorization(kAuthCode, kCode);
    FakeServer relay("127.0.0.1");
    // The relay takes its time, as one far away does: long enough for the
    // form to be seen holding the submitted code.
    const Reply payload = relay_payload(platform.base_url(), kAuthCode);
    relay.on("POST", "/check", [payload](const RecordedRequest&) {
        std::this_thread::sleep_for(1s);
        return payload;
    });

    DesktopSession desk(DesktopSession::Bus::Bare);
    Child keyring = start_keyring(desk);
    const fs::path probe = desk.root() / "probe.js";
    std::ofstream(probe) << kProbe;
    Child agent = desk.start_agent(
        {}, {"LANGUAGE=" + std::string(lang.code), "KESTRO_VADU_TEST_PAGE_SCRIPT=" + probe.string(),
             R"(KESTRO_VADU_AGENT_CONFIG_JSON={"pairing_relays":[")" + relay.base_url() +
                 R"("],"update_manifest_base":"http://127.0.0.1:9","support_server":"http://127.0.0.1:9"})"});

    // No account: the panel comes up by itself on the pairing form, the field focused.
    const std::string ready = "probe view=pairing title=" + std::string(lang.title) + " field= focus=pairing-code";
    ASSERT_TRUE(desk.wait_for_log(ready, kStart)) << desk.log_text();
    auto panel = desk.wait_for_window(agent.pid(), kTitle, 20s);
    ASSERT_TRUE(panel) << desk.log_text();
    desk.save_window(*panel, fs::path(KV_ARTIFACT_DIR) / ("panel-pairing-" + std::string(lang.code) + ".png"));

    // Typed as a user would, lower case, with a hyphen: the form keeps eight
    // capitals and sends them by itself.
    desk.run("xdotool search --onlyvisible --pid " + std::to_string(agent.pid()) + " --name '^" + kTitle +
             "$' windowfocus --sync type --delay 60 'ab12-cd34'");
    ASSERT_TRUE(desk.wait_for_log("[PAIRING] Credentials saved to keyring", 30s)) << desk.log_text();
    ASSERT_EQ(relay.requests_to("POST", "/check").size(), 1u);
    EXPECT_EQ(relay.requests_to("POST", "/check").at(0).body, R"({"code":"AB12CD34"})");

    // The main view replaces the form; the strip learns the login shortly after.
    const std::string host = platform.base_url().substr(std::string("http://").size());
    const std::string paired = "probe view=main title= field=- focus= empty=" + std::string(lang.empty) +
                               " login=alice host=" + host + " error=";
    ASSERT_TRUE(desk.wait_for_log(paired, 30s)) << desk.log_text();
    EXPECT_EQ(platform.authorization_requests(), 1u);
    EXPECT_GE(desk.log_count("probe view=pairing title=" + std::string(lang.title) + " field=AB12CD34"), 1u)
        << "the field showed the code as typed, normalised";
    panel = desk.find_window(agent.pid(), kTitle);
    ASSERT_TRUE(panel) << "the panel stays open after pairing";
    desk.save_window(*panel, fs::path(KV_ARTIFACT_DIR) / ("panel-paired-" + std::string(lang.code) + ".png"));

    // The account is kept in the Secret Service: a new start finds it and
    // leaves the panel hidden.
    agent.stop();
    const std::string stored = desk.run("secret-tool lookup service 'Kestro Vadu' user credentials");
    EXPECT_NE(stored.find(platform.base_url()), std::string::npos)
        << "the Secret Service holds the account: " << stored;
    Child again = desk.start_agent({}, {"LANGUAGE=" + std::string(lang.code)});
    ASSERT_TRUE(desk.wait_for_log("[PAIRING] Loaded credentials for 1 paired account(s)", kStart)) << desk.log_text();
    // The log holds both starts: only the first one found no account.
    EXPECT_EQ(desk.log_count("[PAIRING] No credentials found"), 1u);
    EXPECT_TRUE(again.running());
}

INSTANTIATE_TEST_SUITE_P(Languages, PanelPairing,
                         ::testing::Values(Language{"en", "Pair this computer", "No changes in progress"},
                                           Language{"fr", "Appairer cet ordinateur", "Aucune modification en cours"}),
                         [](const auto& p) { return std::string(p.param.code); });

}  // namespace
}  // namespace kestro_vadu::testing

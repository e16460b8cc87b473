// One reading of a URL's host for every check that decides on a host: the
// bridge's origin check, the platform key (and with it the paired-platform
// rule of the bridge) and the updater's address policy. Each row is what a
// browser reads for the URL; the three users must agree with it. The
// updater takes plain http only from a loopback address written out as a
// browser writes it, the one spelling its HTTP client does not look up.

#include <gtest/gtest.h>

#include "base/url_host.h"
#include "bridge/replies.h"
#include "secure_storage/platform_key.h"
#include "updater/address_policy.h"

namespace kestro_vadu {
namespace {

using base::HostKind;

struct Row {
    const char* url;
    // The browser's host, or "" when it refuses the URL.
    const char* host;
    HostKind kind;
    bool origin_allowed;
    const char* platform_key;
    bool update_allowed;
};

constexpr HostKind D = HostKind::domain;
constexpr HostKind V4 = HostKind::ipv4;
constexpr HostKind V6 = HostKind::ipv6;
constexpr HostKind O = HostKind::opaque;

const Row kRows[] = {
    // A dotted quad at the start of a name is part of the name.
    {"http://127.0.0.1.attacker.example", "127.0.0.1.attacker.example", D, false, "127.0.0.1.attacker.example", false},
    {"http://127.0.0.1.localhost:8080/x", "127.0.0.1.localhost", D, false, "127.0.0.1.localhost", false},
    {"http://127.0.0.1x", "127.0.0.1x", D, false, "127.0.0.1x", false},
    {"https://127.0.0.1.nip.io", "127.0.0.1.nip.io", D, false, "127.0.0.1.nip.io", true},
    {"http://10.1.2.3.evil.example:8080", "10.1.2.3.evil.example", D, false, "10.1.2.3.evil.example", false},
    {"http://127.0.0.2.attacker.example:4567", "127.0.0.2.attacker.example", D, false, "127.0.0.2.attacker.example",
     false},
    {"http://0x7f.0.0.1.evil.example", "0x7f.0.0.1.evil.example", D, false, "0x7f.0.0.1.evil.example", false},
    // A name that ends in a number is an address or nothing.
    {"http://attacker.127.0.0.1", "", D, false, "attacker.127.0.0.1", false},
    {"http://evil.example.0x7f/", "", D, false, "evil.example.0x7f", false},
    {"http://1.2.3.4.5", "", D, false, "1.2.3.4.5", false},
    {"http://127.0.0.256", "", D, false, "127.0.0.256", false},
    {"http://09.0.0.1", "", D, false, "09.0.0.1", false},
    {"http://383.0.0.1", "", D, false, "383.0.0.1", false},              // 0x17f: no byte may carry over
    {"http://example.09", "", D, false, "example.09", false},            // all digits, yet no octal number
    {"http://127.0.0.1a", "127.0.0.1a", D, false, "127.0.0.1a", false},  // "a" is no decimal digit
    // The number forms of one address.
    {"http://127.0.0.1:9/", "127.0.0.1", V4, true, "127.0.0.1", true},
    {"http://127.0.0.1./", "127.0.0.1", V4, true, "127.0.0.1", false},
    {"http://0x7f.1", "127.0.0.1", V4, true, "127.0.0.1", false},
    {"http://2130706433", "127.0.0.1", V4, true, "127.0.0.1", false},
    {"http://127.1", "127.0.0.1", V4, true, "127.0.0.1", false},
    {"http://0177.0.0.1", "127.0.0.1", V4, true, "127.0.0.1", false},
    {"http://0X7F.0x00.0.01", "127.0.0.1", V4, true, "127.0.0.1", false},
    {"http://127.0.0.2:4567", "127.0.0.2", V4, false, "127.0.0.2", true},
    {"http://10.1.2.3:8080", "10.1.2.3", V4, false, "10.1.2.3", false},
    {"http://4294967295", "255.255.255.255", V4, false, "255.255.255.255", false},
    {"http://4294967296", "", D, false, "4294967296", false},
    // IPv6 in brackets, shortest form.
    {"http://[::1]:8080/x", "[::1]", V6, false, "[::1]", true},
    {"https://[0:0:0:0:0:0:0:1]/", "[::1]", V6, false, "[::1]", true},
    {"http://[::ffff:127.0.0.1]", "[::ffff:7f00:1]", V6, false, "[::ffff:7f00:1]", false},
    {"http://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]", V6, false, "[1:0:0:2::3]", false},
    {"http://[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]", V6, false, "[1::2:0:0:3:4]", false},
    {"http://[::1:2:3:4:5:6:7:8]", "", D, false, "[::1:2:3:4:5:6:7:8]", false},
    {"http://[1::2::3]", "", D, false, "[1::2::3]", false},
    {"http://[::1", "", D, false, "[::1", false},
    {"http://[::1]x/", "", D, false, "[::1]x", false},
    {"http:127.0.0.1/x", "127.0.0.1", V4, true, "127.0.0.1", false},
    // User information is no part of the host.
    {"http://user:pw@127.0.0.1:9/", "127.0.0.1", V4, true, "127.0.0.1", true},
    {"http://127.0.0.1@evil.example/", "evil.example", D, false, "evil.example", false},
    {"http://a@b@127.0.0.1/", "127.0.0.1", V4, true, "127.0.0.1", false},  // not to every parser
    {"http://evil.example/@127.0.0.1", "evil.example", D, false, "evil.example", false},
    // Letter case, percent-encoding, other scripts.
    {"HTTP://LOCALHOST:80", "localhost", D, true, "localhost", false},
    {"https://APP.Kestro.Example/x", "app.kestro.example", D, true, "app.kestro.example", true},
    {"https://app%2eKestro.example", "app.kestro.example", D, true, "app.kestro.example", true},
    {"http://%31%32%37.0.0.1", "127.0.0.1", V4, true, "127.0.0.1", false},
    {"https://a%7Cb", "", D, false, "a%7cb", false},
    {"https://a%2Fb", "", D, false, "a%2fb", false},
    {"https://app.kestro.exampl%65", "app.kestro.example", D, true, "app.kestro.example", true},
    {"http://a%25b", "", D, false, "a%25b", false},
    {"http://exa%20mple.example", "", D, false, "exa%20mple.example", false},
    {"https://M\xC3\xBCnchen.example", "xn--mnchen-3ya.example", D, false, "xn--mnchen-3ya.example", false},
    {"https://app.kestro\xEF\xBC\x8E"
     "example",
     "app.kestro.example", D, true, "app.kestro.example", false},
    {"http://example.xn--a", "", D, false, "example.xn--a", false},
    // A port a browser refuses takes the host with it.
    {"http://127.0.0.1:99999", "", D, false, "127.0.0.1:99999", false},
    {"http://127.0.0.1:8a", "", D, false, "127.0.0.1:8a", false},
    {"http://127.0.0.1:65536", "", D, false, "127.0.0.1:65536", false},
    // A backslash is a slash in a web URL, wherever it stands; the updater,
    // whose HTTP client reads URLs strictly, refuses it.
    {"https://evil.example\\@app.kestro.example/", "evil.example", D, false, "evil.example", false},
    {"https:\\\\app.kestro.example\\x", "app.kestro.example", D, true, "app.kestro.example", false},
    // No host at all.
    {"null", "", D, false, "null", false},
    {"", "", D, false, "", false},
    {"127.0.0.1", "", D, false, "127.0.0.1", false},
    {"https://", "", D, false, "", false},
    {"chrome-extension://Abc/x", "Abc", O, false, "abc", false},
};

TEST(HostReading, EveryHostCheckReadsTheHostABrowserReads) {
    const bridge::OriginAllowList allow{{"kestro.example"}, {}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.url);
        const auto host = base::url_host_of(row.url);
        if (*row.host == '\0') {
            EXPECT_FALSE(host.has_value()) << host->text;
        } else {
            ASSERT_TRUE(host.has_value());
            EXPECT_EQ(host->text, row.host);
            EXPECT_EQ(host->kind, row.kind);
        }
        EXPECT_EQ(bridge::is_allowed_origin(row.url, allow), row.origin_allowed);
        EXPECT_EQ(secure_storage::platform_host_of(row.url), row.platform_key);
        EXPECT_EQ(updater::check_update_address(row.url).ok(), row.update_allowed);
    }
}

}  // namespace
}  // namespace kestro_vadu

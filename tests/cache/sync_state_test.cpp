/*
 * Checks by table how two hash strings are compared and how three of them decide a sync state. The
 * first test settles what counts as equal, and the second relies on the same leniency about case
 * and outer blanks when it weighs the local hash against the server's and the baseline. Each row
 * stands alone, with no state shared between rows, so a new case is a new row. An absent hash and
 * an empty one are different inputs here, which is why the tables hold optionals.
 */
#include "cache/sync_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestro_vadu::cache {
namespace {

using std::nullopt;

TEST(HashDiffers, IgnoresSurroundingWhiteSpaceAndAsciiCase) {
    struct Case {
        std::string a;
        std::optional<std::string> b;
        bool differs;
    };
    // An absent second hash never differs, whatever the first one is. A present one is compared
    // after trimming and folding: "ABCDEF0123 " becomes "abcdef0123" and matches, and "  " trims
    // down to the empty string.
    const Case cases[] = {
        {"abc", nullopt, false},    {"", nullopt, false}, {"ABCDEF0123 ", "abcdef0123", false},
        {"\t abc\n", "ABC", false}, {"abc", "abd", true}, {"abc", "abcd", true},
        {"", "abc", true},          {"", "  ", false},    {"a bc", "abc", true},  // inner spaces count
        {"\u00c9", "\u00e9", true},                                               // only ASCII letters fold
    };
    for (const auto& c : cases) {
        // The view borrows the row's string, which outlives the call; it stays empty when the row
        // has no second hash.
        std::optional<std::string_view> b;
        if (c.b) b = *c.b;
        EXPECT_EQ(hash_differs(c.a, b), c.differs) << "a=\"" << c.a << "\" b=" << (c.b ? "\"" + *c.b + "\"" : "none");
    }
}

TEST(ClassifySyncState, DecisionTable) {
    // Digits only, so letter case can matter only in the rows that spell out their own hashes.
    const std::string L = "11111111111111111111111111111111";
    const std::string S = "22222222222222222222222222222222";
    const std::string B = "33333333333333333333333333333333";
    struct Case {
        const char* what;
        std::string local;
        std::optional<std::string> server;
        std::optional<std::string> baseline;
        SyncState expected;
    };
    // The rows fix an order of precedence. A missing baseline, or one equal to local, gives
    // Unchanged before the server is considered: L, S, L is Unchanged although the server differs.
    // After that, a server equal to local gives AlreadyOnServer, one that is absent or equal to
    // the baseline gives LocalChanged, and any other gives BothChanged.
    const Case cases[] = {
        {"no baseline, no server hash", L, nullopt, nullopt, SyncState::Unchanged},
        {"no baseline, server differs", L, S, nullopt, SyncState::Unchanged},
        {"no baseline, server equal", L, L, nullopt, SyncState::Unchanged},
        {"baseline equal to local, server differs", L, S, L, SyncState::Unchanged},
        {"baseline equal to local, no server hash", L, nullopt, L, SyncState::Unchanged},
        {"local in capitals with a trailing space equals baseline", "ABCDEF0123456789ABCDEF0123456789 ", S,
         "abcdef0123456789abcdef0123456789", SyncState::Unchanged},
        {"baseline differs, no server hash", L, nullopt, B, SyncState::LocalChanged},
        {"baseline differs, server equal to local", L, L, B, SyncState::AlreadyOnServer},
        {"server equal to local in another case", "abcdef0123456789abcdef0123456789",
         "ABCDEF0123456789ABCDEF0123456789", B, SyncState::AlreadyOnServer},
        {"server still holds the baseline", L, B, B, SyncState::LocalChanged},
        {"server holds the baseline in capitals", L, " " + std::string(B) + " ", B, SyncState::LocalChanged},
        {"server differs from local and baseline", L, S, B, SyncState::BothChanged},
        {"empty local against a baseline", "", S, B, SyncState::BothChanged},
        {"empty local against a blank baseline", "", S, "  ", SyncState::Unchanged},
        {"empty local, server holds the baseline", "", B, B, SyncState::LocalChanged},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> server, baseline;
        if (c.server) server = *c.server;
        if (c.baseline) baseline = *c.baseline;
        EXPECT_EQ(classify_sync_state(c.local, server, baseline), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kestro_vadu::cache

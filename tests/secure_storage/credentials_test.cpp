/*
 * Checks how lists of paired accounts are turned into keyring text and back, and how the store
 * functions load, change and delete that text. The store functions take no store argument: each
 * store test first constructs a FakeCredentialStore, plants entries or failures in it, and then
 * compares what the functions return with the text left in the fake. Most expectations are built
 * with encode_credentials_blob, whose exact output is pinned by a test of its own. Where a
 * creation time has to be filled in, a fixed clock makes the result predictable, and captured log
 * lines show outcomes that return values do not carry.
 */
#include "secure_storage/credentials.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "secure_storage/platform_key.h"
#include "support/fake_clock.h"
#include "support/fake_credential_store.h"
#include "support/log_capture.h"

namespace kestro_vadu::secure_storage {
namespace {

using testing::FakeClock;
using testing::FakeCredentialStore;
using testing::LogCapture;

// Seconds since the epoch. Any created_at equal to this was filled in from the fixed clock,
// because the accounts built below carry 100 unless a test says otherwise.
constexpr std::uint64_t kNow = 1'700'000'000;

FakeClock fixed_clock() {
    return FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
}

// The default creation time is neither 0 nor kNow, so a kept time differs from an unknown one and
// from one taken from the clock. Passing 0 makes save_credentials fill the time in.
Credentials account(std::string platform, std::string token, std::uint64_t created = 100) {
    Credentials c;
    c.platform = std::move(platform);
    c.access_token = std::move(token);
    c.refresh_token = "rt";
    c.created_at = created;
    return c;
}

TEST(PlatformKey, KeysOfPlatformUrls) {
    struct Case {
        const char* url;
        const char* key;
    };
    const Case cases[] = {
        {"https://Files.Example.COM/", "files.example.com"},
        {"  https://files.example.com///  ", "files.example.com"},
        {"https://user:pw@files.example.com:8443/path/x", "files.example.com"},
        {"http://files.example.com", "files.example.com"},
        {"Files.Example.com", "files.example.com"},
        {"Files.Example.com/Some/Path/", "files.example.com/some/path"},
        {"Files.Example.com:8080", "files.example.com:8080"},
        {"https://", ""},
        {"", ""},
        {"http://[::1]:8080/x", "[::1]"},
        {"https://[0:0:0:0:0:0:0:1]/", "[::1]"},
        {"http://127.0.0.2:4567", "127.0.0.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform_host_of(c.url), c.key) << c.url;
}

TEST(CredentialsBlob, WritesEveryKeyInOrderCompactly) {
    Credentials c;
    c.platform = "https://a.example";
    c.access_token = "x";
    c.created_at = 5;
    // Unset optionals are written as null rather than left out. Key order and the lack of spaces
    // matter because other tests compare stored text byte for byte.
    EXPECT_EQ(encode_credentials_blob({c}),
              R"([{"platform":"https://a.example","access_token":"x","refresh_token":null,"login":null,)"
              R"("user_id":null,"created_at":5}])");
}

TEST(CredentialsBlob, ReadsBothFormsAndRefusesTheRest) {
    auto clock = fixed_clock();
    auto arr = decode_credentials_blob(
        R"([{"platform":"p","access_token":"a","refresh_token":null,"login":null,"extra":1}])", clock);
    ASSERT_EQ(arr.accounts.size(), 1u);
    EXPECT_FALSE(arr.single_object);
    EXPECT_EQ(arr.accounts[0].created_at, 0u);  // a missing time stays unknown in the array form
    EXPECT_FALSE(arr.accounts[0].refresh_token);

    // A bare object without a time gets the clock's time, unlike the array form above, where the
    // time stays 0.
    auto single = decode_credentials_blob(R"({"platform":"p","access_token":"a"})", clock);
    ASSERT_EQ(single.accounts.size(), 1u);
    EXPECT_TRUE(single.single_object);
    EXPECT_EQ(single.accounts[0].created_at, kNow);

    // Starts after the two good decodes. The four refused texts are broken JSON, a record without
    // its token, a repeated key and a value that is neither array nor object; each yields no
    // accounts and one log line.
    LogCapture log;
    for (const char* bad :
         {"not json", R"([{"platform":"p"}])", R"({"platform":"p","platform":"q","access_token":"a"})", "42"}) {
        auto r = decode_credentials_blob(bad, clock);
        EXPECT_TRUE(r.accounts.empty()) << bad;
    }
    EXPECT_EQ(log.count("[STORAGE] Ignoring keyring blob that failed to deserialize: "), 4u);
    EXPECT_TRUE(log.contains("missing field `access_token`"));
    EXPECT_TRUE(log.contains("duplicate field `platform`"));
}

TEST(CredentialStore, NothingStoredReadsEmptyAndWritesNothing) {
    FakeCredentialStore store;
    auto list = load_all_credentials();
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_TRUE(list->empty());
    // Loading from an empty store must not create an entry as a side effect.
    EXPECT_EQ(store->writes(), 0);
    EXPECT_FALSE(has_paired_accounts());
}

TEST(CredentialStore, OlderSingleObjectIsRewrittenAsArray) {
    FakeCredentialStore store;
    auto clock = fixed_clock();
    store->put(kService, R"({"platform":"https://a.example","access_token":"tok"})");
    auto list = load_all_credentials(clock);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].created_at, kNow);
    // The load itself rewrites the entry. The stored text includes the time just filled in, so a
    // later load reads the same created_at instead of taking a new one from the clock.
    EXPECT_EQ(*store.blob(), encode_credentials_blob(*list));
}

TEST(CredentialStore, LegacyEntryIsMovedOverOnce) {
    FakeCredentialStore store;
    LogCapture log;
    store->put(kLegacyService,
               encode_credentials_blob({account("https://a.example", "1"), account("https://b.example", "2")}));
    auto list = load_all_credentials();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    // The old entry goes once its accounts are under the new name, so the next load has nothing
    // left to migrate.
    EXPECT_FALSE(store.legacy_blob());
    EXPECT_EQ(*store.blob(), encode_credentials_blob(*list));
    EXPECT_TRUE(
        log.contains("[STORAGE] Migrated 2 paired account(s) from keyring service 'Lumandra Vadu' to 'Kestro Vadu'"));
    EXPECT_TRUE(log.contains("[STORAGE] Removed legacy keyring entry 'Lumandra Vadu'"));
}

TEST(CredentialStore, UnusableLegacyEntryStaysInPlace) {
    // The first text does not decode and the second decodes to no accounts. Neither gives anything
    // to move, so the old entry must be left exactly as it was and no new one written.
    for (const char* blob : {"garbage{", "[]"}) {
        FakeCredentialStore store;
        store->put(kLegacyService, blob);
        auto list = load_all_credentials();
        ASSERT_TRUE(list);
        EXPECT_TRUE(list->empty());
        EXPECT_EQ(store.legacy_blob(), std::optional<std::string>(blob));
        EXPECT_FALSE(store.blob());
    }
}

TEST(CredentialStore, FailedMigrationUsesTheOldEntryThisRun) {
    FakeCredentialStore store;
    LogCapture log;
    std::string legacy = encode_credentials_blob({account("https://a.example", "1")});
    store->put(kLegacyService, legacy);
    store->fail_writes("write refused");
    auto list = load_all_credentials();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    // With the write refused, the old entry is the sole stored copy of the account; removing it
    // here would lose the pairing.
    EXPECT_EQ(store.legacy_blob(), legacy);
    EXPECT_TRUE(
        log.contains("[STORAGE] Could not migrate keyring service 'Lumandra Vadu' to 'Kestro Vadu' "
                     "(keyring error: write refused); using the old entry this run"));
}

TEST(CredentialStore, SaveReplacesTheSamePlatformAndMovesItLast) {
    FakeCredentialStore store;
    auto clock = fixed_clock();
    ASSERT_TRUE(save_credentials(account("https://a.example", "1"), clock));
    ASSERT_TRUE(save_credentials(account("https://b.example", "2"), clock));
    // Both spellings of the address have the key "a.example", so the list goes from [a:1, b:2] to
    // [b:2, a:3]. The created time of 0 is replaced by the clock's.
    ASSERT_TRUE(save_credentials(account("HTTPS://A.example/", "3", 0), clock));
    auto list = load_all_credentials(clock);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].platform, "https://b.example");
    EXPECT_EQ((*list)[1].access_token, "3");
    EXPECT_EQ((*list)[1].created_at, kNow);
}

TEST(CredentialStore, UpdatingTokensKeepsTheRestAndFindsOnlyStoredPlatforms) {
    FakeCredentialStore store;
    auto a = account("https://a.example", "old");
    a.login = "alice";
    ASSERT_TRUE(save_credentials(a));

    // A refresh token of nullopt means keep the stored one, not clear it, which is why "rt" is
    // still expected below. The address matches by key despite its case and slash.
    auto updated = update_stored_tokens("https://A.EXAMPLE/", "new", std::nullopt);
    ASSERT_TRUE(updated);
    EXPECT_TRUE(*updated);
    auto stored = load_credentials_for("a.example");
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->access_token, "new");
    EXPECT_EQ((*stored)->refresh_token, "rt");
    EXPECT_EQ((*stored)->login, "alice");

    int writes = store->writes();
    // An unknown platform is a success holding false, not an error, and the unchanged list is not
    // written back.
    auto none = update_stored_tokens("https://other.example", "x", "y");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(store->writes(), writes);
}

TEST(CredentialStore, RemovingTheLastAccountDeletesTheEntry) {
    FakeCredentialStore store;
    ASSERT_TRUE(save_credentials(account("https://a.example", "1")));
    int writes = store->writes(), removes = store->removes();
    // Removing a platform that is not stored succeeds without touching the entry.
    ASSERT_TRUE(remove_credentials("https://unknown.example"));
    EXPECT_EQ(store->writes(), writes);
    EXPECT_EQ(store->removes(), removes);

    // The scheme is not part of the key, so the http address removes the account saved under
    // https. The list is then empty, and the entry is deleted rather than stored as an empty
    // array.
    ASSERT_TRUE(remove_credentials("http://a.example/"));
    EXPECT_FALSE(store.blob());
    EXPECT_FALSE(has_paired_accounts());
    // Deleting an entry that is already gone is no error.
    EXPECT_TRUE(save_all_credentials({}));
}

TEST(CredentialStore, UnreadableEntryIsReplacedByTheNextSave) {
    FakeCredentialStore store;
    store->put(kService, "\x01 not json");
    auto list = load_all_credentials();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    auto b = account("https://b.example", "2");
    // An entry that does not decode counts as no accounts, so the save succeeds and the new text
    // holds this account alone.
    ASSERT_TRUE(save_credentials(b));
    EXPECT_EQ(*store.blob(), encode_credentials_blob({b}));
}

TEST(CredentialStore, NullOptionalsReadAsAbsentAndAreWrittenBackAsNull) {
    FakeCredentialStore store;
    std::string blob =
        R"([{"platform":"https://a.example","access_token":"t","refresh_token":null,"login":null,"user_id":null,"created_at":7}])";
    store->put(kService, blob);
    auto list = load_all_credentials();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_FALSE((*list)[0].refresh_token || (*list)[0].login || (*list)[0].user_id);
    ASSERT_TRUE(save_all_credentials(*list));
    // Byte equality works because the planted text already uses the encoder's key order and
    // spacing.
    EXPECT_EQ(*store.blob(), blob);
}

// A list of one account whose text is exactly `units` UTF-16 code units
// long, made of two-byte and four-byte characters so that bytes and code
// units differ.
Credentials account_of_length(std::size_t units) {
    Credentials c = account("https://a.example", "");
    std::size_t base = base::utf16_length(encode_credentials_blob({c}));
    std::string token;
    // Unsigned, so units must not be smaller than base. The empty-token list is 118 units long:
    // for 1280 units, 1162 remain and take 581 four-byte characters, 2442 bytes in all; for 1281,
    // one two-byte character is added.
    std::size_t need = units - base;
    for (; need >= 2; need -= 2) token += "\xF0\x9F\x94\x91";  // U+1F511: two code units, four bytes
    if (need == 1) token += "\xC3\xA9";                        // U+00E9: one code unit, two bytes
    c.access_token = token;
    return c;
}

TEST(CredentialStore, EntryLimitIsCountedInUtf16CodeUnits) {
    FakeCredentialStore store;
    auto fits = account_of_length(1280);
    ASSERT_EQ(base::utf16_length(encode_credentials_blob({fits})), 1280u);
    ASSERT_GT(encode_credentials_blob({fits}).size(), 1280u);  // more bytes than units
    ASSERT_TRUE(save_all_credentials({fits}));
    std::string stored = *store.blob();

    auto too_long = account_of_length(1281);
    // One unit over the limit is refused before the stored entry changes, so the earlier list is
    // still there.
    auto r = save_all_credentials({too_long});
    ASSERT_FALSE(r);
    // Finding the prefix at position 0 checks how the text begins without fixing the rest of the
    // message.
    EXPECT_EQ(r.error().text.rfind("keyring error: ", 0), 0u) << r.error().text;
    EXPECT_EQ(*store.blob(), stored);
}

TEST(CredentialStore, StoreFailuresAreKeyringErrors) {
    FakeCredentialStore store;
    store->fail_reads("the keyring is locked");
    auto list = load_all_credentials();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text, "keyring error: the keyring is locked");
    // This function has no way to report an error, so an unreadable store looks the same as one
    // without accounts.
    EXPECT_FALSE(has_paired_accounts());
    auto saved = save_credentials(account("https://a.example", "1"));
    ASSERT_FALSE(saved);
    // A save has to read the list before changing it. Writing after a failed read would replace
    // accounts it never saw.
    EXPECT_EQ(store->writes(), 0);
}

TEST(CredentialStore, LegacyDeleteFailureIsOnlyLogged) {
    FakeCredentialStore store;
    LogCapture log;
    store->put(kLegacyService, "[]");
    store->fail_removes("bus gone");
    // Saving also clears the legacy entry. The new list is stored by then, so failing to delete
    // the old one must not turn the save into an error.
    EXPECT_TRUE(save_all_credentials({account("https://a.example", "1")}));
    EXPECT_TRUE(log.contains("[STORAGE] Could not remove legacy keyring entry 'Lumandra Vadu': bus gone"));
}

TEST(CredentialStore, ConcurrentChangesOfDifferentAccountsAreAllKept) {
    FakeCredentialStore store;
    constexpr int kAccounts = 6;
    std::vector<Credentials> initial;
    for (int i = 0; i < kAccounts; ++i) initial.push_back(account("https://p" + std::to_string(i) + ".example", "old"));
    ASSERT_TRUE(save_all_credentials(initial));
    // Slows the store to widen the gap between one thread's read and its write. Each update
    // rewrites the whole list, so without serialisation a thread would put back old tokens for the
    // other accounts.
    store->set_latency(std::chrono::milliseconds(5));

    std::vector<std::thread> threads;
    for (int i = 0; i < kAccounts; ++i)
        threads.emplace_back([i] {
            auto r = update_stored_tokens("https://p" + std::to_string(i) + ".example", "new" + std::to_string(i),
                                          "rt" + std::to_string(i));
            EXPECT_TRUE(r && *r);
        });
    for (auto& t : threads) t.join();

    auto list = load_all_credentials();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), static_cast<std::size_t>(kAccounts));
    for (int i = 0; i < kAccounts; ++i) {
        // Comparing by index also checks that a token update leaves an account in its place,
        // unlike save_credentials, which moves it to the end.
        EXPECT_EQ((*list)[i].access_token, "new" + std::to_string(i));
        EXPECT_EQ((*list)[i].refresh_token, "rt" + std::to_string(i));
    }
}

}  // namespace
}  // namespace kestro_vadu::secure_storage

// The accessors of the session registry.
#include "cache/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cache/cache_folders.h"
#include "cache_test_util.h"

namespace kestro_vadu::cache {
namespace {

using namespace test;
using nlohmann::json;

// Checks the functions that look up, save, change, move and remove entries of the session
// registry. Entries are filed under "host|file id", with the host taken from the platform URL. The
// tests set up a registry through the API or as raw JSON, call the accessors and compare both the
// answers and the JSON on disk. Where a call must write nothing, they compare the inode of the
// file, since a write renames a new file into place and so changes it. The last test works on a
// session in memory only.
class Registry : public ::testing::Test {
protected:
    kt::TempHome home;
    kt::FakeClock clock{whole_second(1'700'000'000)};

    fs::path file() const { return home.data_folder() / "active_sessions.json"; }
    // json::parse throws on text that is not JSON, so a broken file fails the test at once.
    json on_disk() const { return json::parse(kt::read_file(file())); }

    // An entry of host "h.example" under file id "A", saved through the API.
    void save_a(bool locked = true, std::optional<std::string_view> hash = std::nullopt) {
        // The capital H and the final slash are deliberate: the URL is stored as given, but the
        // entry is filed under "h.example|A" with the host in lower case.
        save_persisted_session("A", "https://H.example/", locked, "/cache/h.example/A/a.docx", "a.docx", "7", hash,
                               clock);
    }

    // Bypasses the API, so a test can start from server ids and former ids of its choice. This
    // json type sorts its members by name, so the readers also meet another order than the one the
    // API writes.
    void write_registry(const json& j) { kt::write_file(file(), j.dump(2)); }
};

TEST_F(Registry, WithoutAFileReadersFindNothingAndOnlySaveCreatesIt) {
    EXPECT_EQ(find_persisted_session("h.example", "A", clock), std::nullopt);
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), std::nullopt);
    EXPECT_EQ(persisted_synced_hash("h.example", "A", clock), std::nullopt);
    // The setters change existing entries only. With none to change they must not create the file
    // either.
    set_persisted_synced_hash("h.example", "A", "abc", clock);
    set_persisted_server_file_id("h.example", "A", "B", clock);
    remove_persisted_session("h.example", "A", clock);
    EXPECT_FALSE(move_persisted_session("h.example", "A", "B", "b.docx", true, clock));
    EXPECT_TRUE(take_stale_sessions(clock).empty());
    EXPECT_FALSE(fs::exists(file()));

    save_a();
    // The exact form of the file: declared member order, null optionals, no
    // server id or former ids, no newline at the end.
    EXPECT_EQ(kt::read_file(file()),
              "{\n"
              "  \"h.example|A\": {\n"
              "    \"file_id\": \"A\",\n"
              "    \"platform_url\": \"https://H.example/\",\n"
              "    \"locked\": true,\n"
              "    \"local_path\": \"/cache/h.example/A/a.docx\",\n"
              "    \"file_name\": \"a.docx\",\n"
              "    \"folder_id\": \"7\",\n"
              "    \"last_synced_hash\": null\n"
              "  }\n"
              "}");
    // The temporary file has become the registry by the rename, so nothing may remain under its
    // name.
    EXPECT_FALSE(fs::exists(home.data_folder() / "active_sessions.json.tmp"));
}

TEST_F(Registry, SaveReplacesAnEntryWithEverythingItHeld) {
    save_a(true, "old");
    set_persisted_server_file_id("h.example", "A", "S", clock);
    // The first call moved the server id from the file id A to S, and this one moves it from S to
    // T, so S becomes a former id while A does not.
    set_persisted_server_file_id("h.example", "A", "T", clock);
    ASSERT_EQ(on_disk()["h.example|A"]["former_server_ids"], json::array({"S"}));

    save_persisted_session("A", "https://h.example", false, "/p/b.docx", "b.docx", "8", "new", clock);
    // The whole object is compared, so a server id or former ids surviving from the old entry
    // would fail here. A save replaces; it does not merge.
    EXPECT_EQ(on_disk()["h.example|A"], json::parse(R"({"file_id":"A","platform_url":"https://h.example",
        "locked":false,"local_path":"/p/b.docx","file_name":"b.docx","folder_id":"8","last_synced_hash":"new"})"));
    // With no server id stored, the reader answers with the file id.
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), "A");
}

TEST_F(Registry, ServerIdFollowsTheServerAndKeepsWhatItWasBefore) {
    save_a();
    auto inode = inode_of(file());

    set_persisted_server_file_id("h.example", "A", "B", clock);
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), "B");
    // The file id itself is never a former id.
    EXPECT_FALSE(on_disk()["h.example|A"].contains("former_server_ids"));
    // The new file is written while the old one still exists, so the two cannot share an inode,
    // and a different number proves a write.
    EXPECT_NE(inode_of(file()), inode);

    inode = inode_of(file());
    set_persisted_server_file_id("h.example", "A", "B", clock);
    EXPECT_EQ(inode_of(file()), inode) << "the id already current is not written again";

    // B was current until now and is not the file id, so it enters the former ids.
    set_persisted_server_file_id("h.example", "A", "C", clock);
    EXPECT_EQ(on_disk()["h.example|A"]["server_file_id"], "C");
    EXPECT_EQ(on_disk()["h.example|A"]["former_server_ids"], json::array({"B"}));

    // Going back to the file id drops the server_file_id member, as the file id already says it. C
    // joins the former ids after B, oldest first.
    set_persisted_server_file_id("h.example", "A", "A", clock);
    EXPECT_FALSE(on_disk()["h.example|A"].contains("server_file_id"));
    EXPECT_EQ(on_disk()["h.example|A"]["former_server_ids"], json::array({"B", "C"}));
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), "A");

    inode = inode_of(file());
    set_persisted_server_file_id("h.example", "A", "A", clock);
    EXPECT_EQ(inode_of(file()), inode);

    // Another host's entry of the same id is not touched.
    set_persisted_server_file_id("other.example", "A", "Z", clock);
    // No entry is filed for other.example, so the call finds nothing to change and creates
    // nothing.
    EXPECT_EQ(inode_of(file()), inode);
}

TEST_F(Registry, MoveFilesTheEntryUnderTheNewId) {
    // server_id and former describe the entry before the move, new_id and keep are passed to it,
    // and the want members describe the entry after it.
    struct Case {
        const char* what;
        std::optional<std::string> server_id;
        std::vector<std::string> former;
        std::string new_id;
        bool keep;
        std::optional<std::string> want_server;
        std::vector<std::string> want_former;
    };
    // In the first row A has server id S and former id X. Moved to N, it keeps S and lists X, then
    // the old file id A, then S. An id that becomes the file id is neither kept as server id nor
    // listed: moving to S gives X and A, and a former N leaves the list when the entry moves to N.
    // With no server id to keep, the old file id A takes that place.
    const Case cases[] = {
        {"keeps the server id", "S", {"X"}, "N", true, "S", {"X", "A", "S"}},
        {"drops the server id", "S", {"X"}, "N", false, std::nullopt, {"X", "A", "S"}},
        {"no server id, kept as file id", std::nullopt, {}, "N", true, "A", {"A"}},
        {"new id is the server id", "S", {"X"}, "S", true, std::nullopt, {"X", "A"}},
        {"new id was a former id", std::nullopt, {"X", "N"}, "N", false, std::nullopt, {"X", "A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json entry = {{"file_id", "A"},          {"platform_url", "https://h.example"},
                      {"locked", true},          {"local_path", "/p/a.docx"},
                      {"file_name", "a.docx"},   {"folder_id", "7"},
                      {"last_synced_hash", "h0"}};
        // Absent values are left out of the entry rather than written as null, the way the API
        // writes these two members.
        if (c.server_id) entry["server_file_id"] = *c.server_id;
        if (!c.former.empty()) entry["former_server_ids"] = c.former;
        // Overwrites the file, so each case starts with a single entry.
        write_registry({{"h.example|A", entry}});

        ASSERT_TRUE(move_persisted_session("h.example", "A", c.new_id, "n.docx", c.keep, clock));
        json j = on_disk();
        EXPECT_FALSE(j.contains("h.example|A"));
        const json& moved = j["h.example|" + c.new_id];
        EXPECT_EQ(moved["file_id"], c.new_id);
        EXPECT_EQ(moved["file_name"], "n.docx");
        // The synced hash travels with the entry, while the file name is replaced by the one
        // passed in.
        EXPECT_EQ(moved["last_synced_hash"], "h0");
        if (c.want_server)
            EXPECT_EQ(moved["server_file_id"], *c.want_server);
        else
            EXPECT_FALSE(moved.contains("server_file_id"));
        if (c.want_former.empty())
            EXPECT_FALSE(moved.contains("former_server_ids"));
        else
            EXPECT_EQ(moved["former_server_ids"], c.want_former);
    }
}

TEST_F(Registry, MoveOfAnUnknownIdWritesNothing) {
    save_a();
    const auto inode = inode_of(file());
    EXPECT_FALSE(move_persisted_session("h.example", "Q", "N", "n.docx", true, clock));
    // The id A exists, but under another host, and the host is part of the key.
    EXPECT_FALSE(move_persisted_session("other.example", "A", "N", "n.docx", true, clock));
    EXPECT_EQ(inode_of(file()), inode);
}

TEST_F(Registry, FindRecognisesEveryIdAFileHadOnItsHost) {
    // The first URL carries capitals, a port and a path, the second is a bare host with no scheme.
    // Both must count as h.example.
    write_registry({{"h.example|A",
                     {{"file_id", "A"},
                      {"platform_url", "https://H.Example:8443/path/"},
                      {"locked", false},
                      {"server_file_id", "S"},
                      {"former_server_ids", {"F1", "F2"}}}},
                    {"h.example|B", {{"file_id", "B"}, {"platform_url", "h.example"}, {"locked", false}}}});
    struct Case {
        const char* host;
        const char* id;
        std::optional<std::string> want;
    };
    // A match on any id answers with the current file id, so S, F1 and F2 all lead to A. The host
    // passed in is not put in lower case, unlike the one taken from the URL.
    const Case cases[] = {
        {"h.example", "A", "A"},
        {"h.example", "S", "A"},
        {"h.example", "F1", "A"},
        {"h.example", "F2", "A"},
        {"h.example", "B", "B"},
        {"h.example", "Z", std::nullopt},
        {"H.example", "A", std::nullopt},  // hosts compare byte for byte
        {"other.example", "A", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_persisted_session(c.host, c.id, clock), c.want) << c.host << " " << c.id;
}

TEST_F(Registry, SyncedHashIsStoredAsGivenAndOnlyForAnExistingEntry) {
    save_a();
    EXPECT_EQ(persisted_synced_hash("h.example", "A", clock), std::nullopt);
    // The spaces and capitals show that the hash is neither trimmed nor changed in case on its way
    // to the file and back.
    set_persisted_synced_hash("h.example", "A", " ABC ", clock);
    EXPECT_EQ(persisted_synced_hash("h.example", "A", clock), " ABC ");

    set_persisted_synced_hash("h.example", "B", "abc", clock);
    EXPECT_FALSE(on_disk().contains("h.example|B"));
    EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(Registry, RemoveLeavesAnEmptyRegistryAndTheBaselineInTheCacheFolder) {
    auto path = cache_file_path("h.example", "A", "a.docx");
    ASSERT_TRUE(path);
    save_persisted_session("A", "https://h.example", true, *path, "a.docx", "7", " 0123abcd \n", clock);
    // The folder "gone" is never created, so this working copy has no place for a marker.
    save_persisted_session("B", "https://h.example", true, home.root() / "gone" / "b.docx", "b.docx", "7", "ffff",
                           clock);

    remove_persisted_session("h.example", "A", clock);
    EXPECT_FALSE(on_disk().contains("h.example|A"));
    // The hash outlives its entry in a marker beside the working copy. Here it is trimmed: "
    // 0123abcd \n" in the registry becomes "0123abcd".
    EXPECT_EQ(kt::read_file(path->parent_path() / ".kestro-synced"), "0123abcd");

    // A working copy whose folder is gone gets no marker and no folder.
    remove_persisted_session("h.example", "B", clock);
    EXPECT_FALSE(fs::exists(home.root() / "gone"));
    // Removing the last entry leaves an empty object and does not delete the file.
    EXPECT_EQ(kt::read_file(file()), "{}");

    const auto inode = inode_of(file());
    remove_persisted_session("h.example", "B", clock);
    // A second removal finds no entry and must not rewrite the file.
    EXPECT_EQ(inode_of(file()), inode);
}

TEST_F(Registry, RestorePutsBackOnlyWhatIsMissing) {
    PersistedSession s;
    s.file_id = "A";
    s.platform_url = "https://H.example/";
    s.locked = true;
    s.local_path = "/p/a.docx";
    s.last_synced_hash = "h1";
    s.server_file_id = "S";
    s.former_server_ids = {"F"};

    restore_persisted_session(s, clock);  // creates the file
    // Unlike save_persisted_session, a restore takes the whole session, server id included.
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), "S");

    PersistedSession other = s;
    // Only the hash differs, so the key is the same and the hash read back tells which of the two
    // was kept.
    other.last_synced_hash = "h2";
    const auto inode = inode_of(file());
    restore_persisted_session(other, clock);
    EXPECT_EQ(inode_of(file()), inode);
    EXPECT_EQ(persisted_synced_hash("h.example", "A", clock), "h1");
}

TEST_F(Registry, TakeStaleSessionsEmptiesTheRegistry) {
    save_a();
    save_persisted_session("B", "https://other.example", false, "/p/b.docx", "b.docx", "9", "hb", clock);
    auto stale = take_stale_sessions(clock);
    ASSERT_EQ(stale.size(), 2u);
    // Sorted by file id, so the checks do not depend on the order in which the sessions are
    // returned.
    std::sort(stale.begin(), stale.end(), [](const auto& a, const auto& b) { return a.file_id < b.file_id; });
    EXPECT_EQ(stale[0].platform_url, "https://H.example/");
    EXPECT_EQ(stale[1].last_synced_hash, "hb");
    // Taking the sessions deletes the file, where removing the last entry would leave "{}".
    EXPECT_FALSE(fs::exists(file()));

    kt::write_file(file(), "{}");
    // With no entry to take, the file is left as it stands, not deleted.
    EXPECT_TRUE(take_stale_sessions(clock).empty());
    EXPECT_EQ(kt::read_file(file()), "{}");
}

TEST_F(Registry, StaleSessionsStayUntilSettledAndAnEntryWrittenSinceIsNotTouched) {
    // A missing file gives an empty list, not an empty optional.
    EXPECT_EQ(read_stale_sessions(clock), std::vector<PersistedSession>{});
    save_a(true, "h1");
    save_persisted_session("B", "https://other.example", false, "/p/b.docx", "b.docx", "9", "hb", clock);
    auto stale = read_stale_sessions(clock);
    ASSERT_TRUE(stale);
    ASSERT_EQ(stale->size(), 2u);
    std::sort(stale->begin(), stale->end(), [](const auto& a, const auto& b) { return a.file_id < b.file_id; });
    EXPECT_EQ(read_stale_sessions(clock)->size(), 2u) << "reading takes nothing out";

    // Written back with a server id, then removed.
    PersistedSession with_id = (*stale)[0];
    with_id.server_file_id = "S";
    // The first argument is the entry as it was read, the second what shall stand in its place.
    settle_stale_session((*stale)[0], with_id, clock);
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), "S");
    // The disk now holds with_id, so that is the entry to name; an empty second argument removes
    // it.
    settle_stale_session(with_id, std::nullopt, clock);
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), std::nullopt);

    // A session of B opened meanwhile wrote its own entry: it stays.
    save_persisted_session("B", "https://other.example", true, "/p/b.docx", "b.docx", "9", "hb2", clock);
    // The list still holds B with hash "hb", but the entry on disk now has "hb2" and is locked.
    // They no longer match, so the removal is skipped.
    settle_stale_session((*stale)[1], std::nullopt, clock);
    EXPECT_EQ(persisted_synced_hash("other.example", "B", clock), "hb2");

    kt::write_file(file(), "not json");
    EXPECT_EQ(read_stale_sessions(clock), std::vector<PersistedSession>{}) << "an unreadable file is set aside";
}

TEST_F(Registry, EntriesAreFiledUnderTheKeyOfTheirOwnFields) {
    // The keys in the file are ignored on reading and built again from the host and file id of
    // each entry. "anything at all" becomes "h.example|A", and "zzz" falls together with
    // "h.example|B".
    kt::write_file(file(), R"({
        "anything at all": {"file_id": "A", "platform_url": "https://H.example/x", "locked": false},
        "h.example|B": {"file_id": "B", "platform_url": "https://h.example", "locked": false, "file_name": "first"},
        "zzz": {"file_id": "B", "platform_url": "https://h.example", "locked": true, "file_name": "second"}
    })");
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), "A");
    // Any change writes the whole registry back, which is what puts the rebuilt keys on disk.
    // Three entries become two.
    set_persisted_synced_hash("h.example", "A", "h", clock);
    json j = on_disk();
    EXPECT_EQ(j.size(), 2u);
    EXPECT_TRUE(j.contains("h.example|A"));
    EXPECT_FALSE(j.contains("anything at all"));
    // Of two entries with one key, the one read last wins.
    EXPECT_EQ(j["h.example|B"]["file_name"], "second");
}

TEST_F(Registry, OptionalMembersAbsentOrNullReadAsNone) {
    kt::write_file(file(), R"({"k1": {"file_id": "A", "platform_url": "h.example", "locked": true,
        "local_path": null, "last_synced_hash": null, "server_file_id": null, "unknown": [1, {"x": 2}]},
        "k2": {"file_id": "B", "platform_url": "h.example", "locked": false, "former_server_ids": []}})");
    EXPECT_EQ(persisted_synced_hash("h.example", "A", clock), std::nullopt);
    EXPECT_EQ(persisted_server_file_id("h.example", "A", clock), "A");
    // Changing B rewrites A as well, so both can be checked in the form the API writes.
    set_persisted_synced_hash("h.example", "B", "hb", clock);
    json j = on_disk();
    for (const char* key : {"h.example|A", "h.example|B"}) {
        SCOPED_TRACE(key);
        // These members are written as null when they have no value. last_synced_hash is not in
        // this list because B has just been given one.
        for (const char* member : {"local_path", "file_name", "folder_id"}) EXPECT_TRUE(j[key][member].is_null());
        // The server id and former ids are left out instead, even where the file held a null or an
        // empty list.
        EXPECT_FALSE(j[key].contains("server_file_id"));
        EXPECT_FALSE(j[key].contains("former_server_ids"));
        EXPECT_FALSE(j[key].contains("unknown"));
    }
}

TEST(PushFormerServerId, KeepsTheListCleanAndBounded) {
    PersistedSession s;
    s.file_id = "A";
    // The empty text, the file id itself and an id already listed are all refused, so of these
    // four calls only the first "B" adds anything.
    push_former_server_id(s, "");
    push_former_server_id(s, "A");
    push_former_server_id(s, "B");
    push_former_server_id(s, "B");
    EXPECT_EQ(s.former_server_ids, std::vector<std::string>{"B"});

    s.former_server_ids.clear();
    // Fills the list to its limit with id0 to id99.
    for (int i = 0; i < 100; ++i) push_former_server_id(s, "id" + std::to_string(i));
    ASSERT_EQ(s.former_server_ids.size(), 100u);
    push_former_server_id(s, "id5");  // already listed: nothing moves
    EXPECT_EQ(s.former_server_ids.front(), "id0");
    // A new id on a full list pushes out the oldest at the front: id0 goes, and id1 to id100
    // remain.
    push_former_server_id(s, "id100");
    EXPECT_EQ(s.former_server_ids.size(), 100u);
    EXPECT_EQ(s.former_server_ids.front(), "id1");
    EXPECT_EQ(s.former_server_ids.back(), "id100");
}

}  // namespace
}  // namespace kestro_vadu::cache

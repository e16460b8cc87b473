/*
 * Pins the JSON that agent records are turned into. Most tests fill a record, write it with
 * command_result_json or opened_session_json and compare the exact text, because key order and
 * explicit nulls are part of what is checked. The same records also go through to_json_value,
 * whose keys come out sorted, and the last test covers text that cannot be written at all.
 */
#include "agent/records.h"

#include <gtest/gtest.h>

namespace kestro_vadu::agent {
namespace {

// The quotes in the file name force escaping, and the parent folder has an id but no name, so a
// null can be told from a missing key.
agent::SessionInfo sample_session(std::string id) {
    agent::SessionInfo s;
    s.file_id = std::move(id);
    s.file_name = "Budget \"2024\".xlsx";
    s.local_path = "/home/u/.local/share/Kestro Vadu/host/9/Budget.xlsx";
    s.app_name = "Sheets";
    s.folder_id = "3";
    s.folder_name = "Finance";
    s.parent_folder_id = "1";
    s.parent_folder_name = std::nullopt;
    s.platform_url = "https://files.example.org";
    s.locked = true;
    return s;
}

TEST(FrontEndRecords, recovery_entries_keep_key_order_write_nulls_and_never_the_path_or_baseline) {
    // Values are given by position. The path and "c0ffee" are filled in so that their absence from
    // the output means something, and the last member is left out to show that it is written as
    // false.
    agent::RecoveryEntry bare{"12", "a.docx", "failed", "https://p.example",    "p.example", "4",
                              {},   {},       {},       "/secret/local/a.docx", "c0ffee"};
    agent::RecoveryEntry full{"13", "b.docx", "conflict", "https://p.example", "p.example", "4", "Bob", "2024-05-01", 7,
                              "/x", {},       true};
    auto text = agent::command_result_json(std::vector<agent::RecoveryEntry>{bare, full});
    ASSERT_TRUE(text) << text.error().text;
    // Compared as text, since comparing parsed objects would not notice a changed key order.
    EXPECT_EQ(
        *text,
        R"([{"fileId":"12","fileName":"a.docx","status":"failed","platformUrl":"https://p.example",)"
        R"("platformHost":"p.example","folderId":"4","modifiedBy":null,"modifiedAt":null,"nextVersion":null,)"
        R"("savedAfterFinish":false},)"
        R"({"fileId":"13","fileName":"b.docx","status":"conflict","platformUrl":"https://p.example",)"
        R"("platformHost":"p.example","folderId":"4","modifiedBy":"Bob","modifiedAt":"2024-05-01","nextVersion":7,)"
        R"("savedAfterFinish":true}])");
    // No entries gives an empty array, not null.
    EXPECT_EQ(*agent::command_result_json(std::vector<agent::RecoveryEntry>{}), "[]");
}

TEST(FrontEndRecords, paired_accounts_always_carry_created_at) {
    // A time of 0 is written as the number 0, while the absent login and user id become null.
    agent::PairedAccount anon{"https://a.example", std::nullopt, std::nullopt, 0, false};
    agent::PairedAccount named{"https://b.example", "jo", "u-1", 1714000000, true};
    EXPECT_EQ(*agent::command_result_json(anon),
              R"({"platform":"https://a.example","login":null,"userId":null,"createdAt":0,"authInvalid":false})");
    EXPECT_EQ(*agent::command_result_json(std::vector<agent::PairedAccount>{named}),
              R"([{"platform":"https://b.example","login":"jo","userId":"u-1","createdAt":1714000000,)"
              R"("authInvalid":true}])");
}

TEST(FrontEndRecords, an_opened_session_puts_replaced_file_id_after_file_id) {
    agent::OpenedSessionInfo o;
    o.file_id = "9";
    o.file_name = "n\u00e9e.txt";
    o.local_path = "/tmp/n.txt";
    o.folder_id = "3";
    o.folder_name = "F";
    o.platform_url = "https://p";
    o.platform_host = "p";
    auto text = agent::opened_session_json(o);
    ASSERT_TRUE(text) << text.error().text;
    // The unset replaced id stays in the object as null, in its place after fileId, and the
    // accented letter is written as it is, not as an escape.
    EXPECT_EQ(*text,
              "{\"fileId\":\"9\",\"replacedFileId\":null,\"fileName\":\"n\u00e9e.txt\",\"localPath\":\"/tmp/n.txt\","
              "\"appName\":null,\"folderId\":\"3\",\"folderName\":\"F\",\"parentFolderId\":null,"
              "\"parentFolderName\":null,\"platformUrl\":\"https://p\",\"platformHost\":\"p\",\"locked\":false}");
    o.replaced_file_id = "8";
    EXPECT_NE(agent::opened_session_json(o)->find(R"("fileId":"9","replacedFileId":"8","fileName")"),
              std::string::npos);
}

TEST(FrontEndRecords, keep_both_answer_and_event_forms_differ_only_in_key_order) {
    agent::KeepBothResult r{sample_session("9"), sample_session("10")};
    auto answer = agent::command_result_json(r);
    ASSERT_TRUE(answer) << answer.error().text;
    // A match at position 0 fixes the order of the first keys: the original session leads, and its
    // fileId comes first.
    EXPECT_EQ(answer->rfind(R"({"originalSession":{"fileId":"9","fileName":"Budget \"2024\".xlsx","localPath":)", 0),
              0u)
        << *answer;
    EXPECT_NE(answer->find(R"("newSession":{"fileId":"10")"), std::string::npos);

    auto event = agent::to_json_value(r);
    // Parsed objects compare equal whatever the order of their keys, so this checks the content
    // alone.
    EXPECT_EQ(event, nlohmann::json::parse(*answer));
    // nlohmann::json keeps object keys sorted, so "newSession" comes before "originalSession" and
    // "appName" before "fileId".
    EXPECT_EQ(event.dump().rfind(R"({"newSession":{"appName":"Sheets","fileId":"10",)", 0), 0u) << event.dump();
    EXPECT_TRUE(event["newSession"]["parentFolderName"].is_null());

    // The sorted form leaves out the local path "/x" as well.
    agent::RecoveryEntry e{"1", "a", "sent", "https://p", "p", "2", {}, {}, 3, "/x", {}};
    EXPECT_EQ(agent::to_json_value(e).dump(),
              R"({"fileId":"1","fileName":"a","folderId":"2","modifiedAt":null,"modifiedBy":null,"nextVersion":3,)"
              R"("platformHost":"p","platformUrl":"https://p","savedAfterFinish":false,"status":"sent"})");
}

TEST(FrontEndRecords, a_text_that_is_not_utf8_is_the_writers_error) {
    agent::SessionInfo s = sample_session("1");
    // The byte FF cannot occur in UTF-8. One such field in a nested record must turn the whole
    // answer into an error value, not a thrown exception or a half-written text.
    s.local_path = "/tmp/\xff.txt";
    auto r = agent::command_result_json(agent::KeepBothResult{s, sample_session("2")});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("UTF-8"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace kestro_vadu::agent

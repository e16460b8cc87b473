#pragma once
// Records the core writes for the front end (keys in lower camel case) and
// the writers of command answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace kestro_vadu::agent {

// The outcome of recovering one interrupted editing session.
struct RecoveryEntry {
    std::string file_id;
    std::string file_name;
    std::string status;  // "sent", "failed" or "conflict"
    std::string platform_url;
    std::string platform_host;
    std::string folder_id;
    std::optional<std::string> modified_by;
    std::optional<std::string> modified_at;
    std::optional<std::uint64_t> next_version;
    // Never written to JSON: the working copy and the baseline of its record.
    std::filesystem::path local_path;
    std::optional<std::string> last_synced_hash;
    // The edit was saved after its session was finished (the document
    // stayed open), not cut off by a stop of the agent.
    bool saved_after_finish = false;
};

// One paired account as the front end lists it.
struct PairedAccount {
    std::string platform;
    std::optional<std::string> login;
    std::optional<std::string> user_id;
    std::uint64_t created_at = 0;  // Unix seconds
    bool auth_invalid = false;
};

// One live editing session.
struct SessionInfo {
    std::string file_id;
    std::string file_name;
    std::filesystem::path local_path;
    std::optional<std::string> app_name;
    std::string folder_id;
    std::string folder_name;
    std::optional<std::string> parent_folder_id;
    std::optional<std::string> parent_folder_name;
    std::string platform_url;
    // The core's own key of the platform, which the front end matches cards
    // and event payloads by.
    std::string platform_host;
    bool locked = false;
};

// A session as reported right after it started; replaced_file_id names the
// id of the live session that the start carried across to the file's new id
// (written right after `fileId`).
struct OpenedSessionInfo : SessionInfo {
    std::optional<std::string> replaced_file_id;
};

// The two sessions after a keep-both conflict resolution.
struct KeepBothResult {
    SessionInfo original_session;
    SessionInfo new_session;
};

// Command answers keep each record's keys in declared order; absent values
// are written as null, never left out.
nlohmann::ordered_json to_ordered_json(const RecoveryEntry& e);
nlohmann::ordered_json to_ordered_json(const PairedAccount& a);
nlohmann::ordered_json to_ordered_json(const SessionInfo& s);
nlohmann::ordered_json to_ordered_json(const OpenedSessionInfo& s);
nlohmann::ordered_json to_ordered_json(const KeepBothResult& r);

// Event payloads carry the same keys and values, their keys sorted.
nlohmann::json to_json_value(const RecoveryEntry& e);
nlohmann::json to_json_value(const SessionInfo& s);
nlohmann::json to_json_value(const KeepBothResult& r);

// Compact JSON text of a command's answer, or the JSON writer's error (a text
// that is not valid UTF-8 cannot be written).
base::Result<std::string> command_result_json(std::vector<PairedAccount> accounts);
base::Result<std::string> command_result_json(std::vector<RecoveryEntry> entries);
base::Result<std::string> command_result_json(PairedAccount account);
base::Result<std::string> command_result_json(KeepBothResult result);
base::Result<std::string> opened_session_json(OpenedSessionInfo session);

}  // namespace kestro_vadu::agent

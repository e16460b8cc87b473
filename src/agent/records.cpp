/*
 * Turns the agent's records into JSON, both for command answers and for event payloads. One
 * template per record type names the keys and is instantiated with either ordered_json, which
 * keeps keys in the order they are assigned, or json, which sorts them. The to_ordered_json and
 * to_json_value overloads only pick the instantiation. The answer writers at the end pass the
 * ordered form through compact, the single place where a serialisation failure becomes an error
 * result.
 */
#include "agent/records.h"

namespace kestro_vadu::agent {
namespace {

// The key is written even when the value is absent, so a reader can tell null from a missing key.
template <class J, class T>
J nullable(const std::optional<T>& v) {
    if (v) return J(*v);
    return J(nullptr);
}

// Both JSON forms are built by the same code, so that keys and values can
// never drift apart between answers and event payloads.
template <class J>
J recovery_entry(const RecoveryEntry& e) {
    // Starting from an explicit object fixes the JSON type. For ordered_json the assignments below
    // also set the output order, so moving a line changes the answer's text.
    J j = J::object();
    j["fileId"] = e.file_id;
    j["fileName"] = e.file_name;
    j["status"] = e.status;
    j["platformUrl"] = e.platform_url;
    j["platformHost"] = e.platform_host;
    j["folderId"] = e.folder_id;
    j["modifiedBy"] = nullable<J>(e.modified_by);
    j["modifiedAt"] = nullable<J>(e.modified_at);
    j["nextVersion"] = nullable<J>(e.next_version);
    j["savedAfterFinish"] = e.saved_after_finish;
    return j;
}

// S is SessionInfo or OpenedSessionInfo.
template <class J, class S>
J session(const S& s) {
    J j = J::object();
    j["fileId"] = s.file_id;
    // The test must be made at compile time, because plain SessionInfo has no replaced_file_id
    // member to name.
    if constexpr (std::is_same_v<S, OpenedSessionInfo>) j["replacedFileId"] = nullable<J>(s.replaced_file_id);
    j["fileName"] = s.file_name;
    j["localPath"] = s.local_path.native();
    j["appName"] = nullable<J>(s.app_name);
    j["folderId"] = s.folder_id;
    j["folderName"] = s.folder_name;
    j["parentFolderId"] = nullable<J>(s.parent_folder_id);
    j["parentFolderName"] = nullable<J>(s.parent_folder_name);
    j["platformUrl"] = s.platform_url;
    j["platformHost"] = s.platform_host;
    j["locked"] = s.locked;
    return j;
}

template <class J>
J keep_both(const KeepBothResult& r) {
    J j = J::object();
    j["originalSession"] = session<J>(r.original_session);
    j["newSession"] = session<J>(r.new_session);
    return j;
}

// dump throws on strings that are not valid UTF-8, for instance a file name with stray bytes. The
// exception stops here, so callers handle only a Result.
base::Result<std::string> compact(const nlohmann::ordered_json& j) {
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return base::Error(e.what());
    }
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const RecoveryEntry& e) {
    return recovery_entry<nlohmann::ordered_json>(e);
}
nlohmann::ordered_json to_ordered_json(const PairedAccount& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["platform"] = a.platform;
    j["login"] = nullable<nlohmann::ordered_json>(a.login);
    j["userId"] = nullable<nlohmann::ordered_json>(a.user_id);
    j["createdAt"] = a.created_at;
    j["authInvalid"] = a.auth_invalid;
    return j;
}
nlohmann::ordered_json to_ordered_json(const SessionInfo& s) {
    return session<nlohmann::ordered_json>(s);
}
nlohmann::ordered_json to_ordered_json(const OpenedSessionInfo& s) {
    return session<nlohmann::ordered_json>(s);
}
nlohmann::ordered_json to_ordered_json(const KeepBothResult& r) {
    return keep_both<nlohmann::ordered_json>(r);
}

nlohmann::json to_json_value(const RecoveryEntry& e) {
    return recovery_entry<nlohmann::json>(e);
}
nlohmann::json to_json_value(const SessionInfo& s) {
    return session<nlohmann::json>(s);
}
nlohmann::json to_json_value(const KeepBothResult& r) {
    return keep_both<nlohmann::json>(r);
}

base::Result<std::string> command_result_json(std::vector<PairedAccount> accounts) {
    // An explicit array makes an empty list come out as [], where a default-constructed value
    // would give null.
    auto j = nlohmann::ordered_json::array();
    for (const auto& a : accounts) j.push_back(to_ordered_json(a));
    return compact(j);
}
base::Result<std::string> command_result_json(std::vector<RecoveryEntry> entries) {
    auto j = nlohmann::ordered_json::array();
    for (const auto& e : entries) j.push_back(to_ordered_json(e));
    return compact(j);
}
base::Result<std::string> command_result_json(PairedAccount account) {
    return compact(to_ordered_json(account));
}
base::Result<std::string> command_result_json(KeepBothResult result) {
    return compact(to_ordered_json(result));
}
// Keeping the derived type up to this call selects the overload that writes replacedFileId; passed
// as a SessionInfo, the session would lose that key.
base::Result<std::string> opened_session_json(OpenedSessionInfo session) {
    return compact(to_ordered_json(session));
}

}  // namespace kestro_vadu::agent

#pragma once
// The agent's client for the maker's support server: sign in with the one
// support account, read that account, create a folder, upload one file.
// Every call blocks its caller's task for one request, keeps no state, logs
// nothing and returns one English error text on failure. The account's
// password travels only in the login body; it is never logged or shown.

#include <filesystem>
#include <string>
#include <string_view>

#include "api/http.h"
#include "base/result.h"
#include "support_report/answers.h"

namespace kestro_vadu::agent {
struct AgentConfig;
}

namespace kestro_vadu::support_report {

// Where the support server is and the account every installation signs in
// with: settings of the implementation, never fixed in code.
struct SupportAccount {
    std::string base_url;  // absolute, without a trailing "/"
    std::string user;
    std::string password;
};
SupportAccount support_account(const agent::AgentConfig& config);

// The HTTP client of one run and the server's base address.
struct SupportClient {
    api::HttpClient http;
    std::string base_url;
};

// Exactly one header: Authorization "Bearer {token}".
api::Headers support_auth_headers(std::string_view token);

// POST "/api/auth" with {"password","user"}; the token of a 2xx answer.
// Errors: "Support server unreachable: {}", "Support login failed ({status})",
// "Failed to read auth response: {}", "No token in support server
// response", and "Support server sent a token that cannot be sent back"
// for a token holding control characters.
base::Result<std::string> support_login(const SupportClient& client, const SupportAccount& account);

// GET "/api/account". Errors: "GET /api/account failed: {}", "GET
// /api/account returned {status}", "Failed to parse account info: {}".
base::Result<AccountInfo> support_account_info(const SupportClient& client, std::string_view token);

// POST "/api/folder" with {"name","parent_id"}; the new folder's id from a
// 200 or 201 answer. Errors: "Folder creation request failed: {}", "Failed
// to create folder \"{name}\" under {parent} ({status})", "Failed to parse
// folder response: {}".
base::Result<std::string> support_create_folder(const SupportClient& client, std::string_view token,
                                                std::string_view name, std::string_view parent_id);

// POST "/api/file/upload": a form with the text part "folderId" and the
// file part "targetFile" (the file read whole first). Errors: "Cannot read
// gz file: {}" (nothing sent), "Upload request failed: {}", "Upload failed
// ({status})".
base::Result<void> support_upload_file(const SupportClient& client, std::string_view token, std::string_view folder_id,
                                       std::string_view file_name, const std::filesystem::path& path);

}  // namespace kestro_vadu::support_report

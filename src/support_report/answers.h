#pragma once
// How the support server's JSON answers are read: the login, account and
// folder records, the ids inside them (sent as a string or a number, kept
// as text), the support account's root folder and the token of a login
// answer. A refused answer gives the reader's text, which callers keep out
// of their own messages.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.h"
#include "base/result.h"

namespace kestro_vadu::support_report {

// The login answer.
struct AuthResponse {
    std::optional<std::string> token;  // absent or null: none
};

// The account answer, of the support server and of a platform alike; every
// key is required.
struct AccountInfo {
    std::string id;                        // a string or a signed 64-bit integer, as text
    std::string login;                     // a string
    std::vector<base::json::Value> roots;  // kept as sent, in order
};

// The answer to a folder creation.
struct FolderResponse {
    std::string id;  // a string or a signed 64-bit integer, as text
};

// An id sent as a JSON string (unchanged) or as an integer from -2^63 to
// 2^63-1 (its decimal digits); anything else fails with "data did not match
// any variant of untagged enum Val".
base::Result<std::string> read_val(const base::json::Value& value);

// Readers of a whole answer body: one JSON object (white space around it
// allowed), unknown keys skipped, a repeated key refused, strings that are
// kept valid UTF-8.
base::Result<FolderResponse> read_folder_response(std::string_view body);
base::Result<AccountInfo> read_account_info(std::string_view body);
base::Result<AuthResponse> read_auth_response(std::string_view text);

// The token of a login answer's text: the "token" string of an answer
// object; else the text read as one JSON string; else the text trimmed of
// white space and of every double quote at either end. Fails with "No token
// in support server response" when that leaves nothing.
base::Result<std::string> support_token_from_text(std::string_view text);

// The support account's root folder: the first root, when it is a string
// (unchanged) or an integer from 0 to 2^64-1 (its digits). Fails with
// "Support account has no root folder" otherwise, or without roots; later
// roots are never looked at.
base::Result<std::string> support_root_folder_id(const AccountInfo& account);

}  // namespace kestro_vadu::support_report

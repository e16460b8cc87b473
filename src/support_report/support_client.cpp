/*
 * Turns each step of a support upload into one HTTP request and its answer into a value or an
 * error text. Login gives the token that the other calls take, the account call leads to the root
 * folder, and folder creation returns the id that a file upload or a subfolder needs. Each call
 * checks in the same order: no answer at all, then a refused status, then, where a value is
 * wanted, an unreadable body. Nothing is kept between calls, so the caller carries the token and
 * ids along.
 */
#include "support_report/support_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/agent_config.h"
#include "base/text.h"
#include "support_report/whole_file.h"

namespace kestro_vadu::support_report {
namespace {

// Used in place of the reader's own text when a body is refused, so that text does not reach logs
// or the user.
constexpr std::string_view kDecodeError = "error decoding response body";

// The HTTP client's text for a request without an answer, naming the URL.
std::string transport_text(const api::TransportError& error, const std::string& url) {
    // The URL is added to the outermost error only; the cause below it is passed on as it was.
    api::ErrorChain named{fmt::format("{} for url ({})", error.text, url), error.cause};
    return api::error_chain_text(named);
}

bool usable_in_header(std::string_view text) {
    for (char ch : text) {
        // Through unsigned char, bytes from 128 up count as 128 to 255 and are accepted. Where
        // char is signed they would be negative, fall below 32 and be refused. Tab is the one
        // control character let through.
        const auto b = static_cast<unsigned char>(ch);
        if ((b < 32 && b != '\t') || b == 127) return false;
    }
    return true;
}

api::Request request(std::string method, std::string url, std::string_view token) {
    api::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    // Every request built here carries the token; login has none yet and so builds its own.
    r.headers = support_auth_headers(token);
    return r;
}

}  // namespace

SupportAccount support_account(const agent::AgentConfig& config) {
    return SupportAccount{std::string(base::strip_trailing_slashes(config.support_server)), config.support_user,
                          config.support_password};
}

api::Headers support_auth_headers(std::string_view token) {
    return {{"Authorization", fmt::format("Bearer {}", token)}};
}

base::Result<std::string> support_login(const SupportClient& client, const SupportAccount& account) {
    api::Request r;
    r.method = "POST";
    r.url = client.base_url + "/api/auth";
    // nlohmann's object keeps its keys sorted: "password" before "user".
    r.body = api::JsonBody{nlohmann::json{{"password", account.password}, {"user", account.user}}};
    r.follow_redirects = false;  // the password goes to the support server only
    // The request is moved away here, which is why the error text below builds the URL again and
    // does not read it from the request.
    auto answer = client.http.execute(std::move(r));
    if (auto* err = std::get_if<api::TransportError>(&answer))
        return base::Error("Support server unreachable: " + transport_text(*err, client.base_url + "/api/auth"));
    const auto& resp = std::get<api::Response>(answer);
    // The message gives the status but not the body, which may hold anything the server chose to
    // send.
    if (!resp.is_success()) return base::Error(fmt::format("Support login failed ({})", api::status_text(resp.status)));
    // Cleaned to valid UTF-8 before the token is looked for, because a bare text body is accepted
    // as a token too and would otherwise bring broken bytes along.
    auto token = support_token_from_text(base::utf8_sanitize(resp.body));
    if (!token) return token.error();
    // A control character would break the Authorization header of every
    // later request (or smuggle in a header of its own).
    if (!usable_in_header(*token)) return base::Error("Support server sent a token that cannot be sent back");
    return token;
}

base::Result<AccountInfo> support_account_info(const SupportClient& client, std::string_view token) {
    const std::string url = client.base_url + "/api/account";
    auto answer = client.http.execute(request("GET", url, token));
    if (auto* err = std::get_if<api::TransportError>(&answer))
        return base::Error("GET /api/account failed: " + transport_text(*err, url));
    const auto& resp = std::get<api::Response>(answer);
    if (!resp.is_success())
        return base::Error(fmt::format("GET /api/account returned {}", api::status_text(resp.status)));
    // Reached only with a success status, so an error page is reported by its status and not as a
    // parsing failure.
    auto info = read_account_info(resp.body);
    if (!info) return base::Error(fmt::format("Failed to parse account info: {}", kDecodeError));
    return info;
}

base::Result<std::string> support_create_folder(const SupportClient& client, std::string_view token,
                                                std::string_view name, std::string_view parent_id) {
    const std::string url = client.base_url + "/api/folder";
    auto r = request("POST", url, token);
    // The parent id goes out as a JSON string even if the server first sent it as a number: 17 is
    // read as the text "17" and sent back as "17".
    r.body = api::JsonBody{nlohmann::json{{"name", name}, {"parent_id", parent_id}}};
    auto answer = client.http.execute(std::move(r));
    if (auto* err = std::get_if<api::TransportError>(&answer))
        return base::Error("Folder creation request failed: " + transport_text(*err, url));
    const auto& resp = std::get<api::Response>(answer);
    // Stricter than the other calls: another success status such as 204 is refused here, since the
    // new folder's id has to come from the body.
    if (resp.status != 200 && resp.status != 201)
        return base::Error(fmt::format("Failed to create folder \"{}\" under {} ({})", name, parent_id,
                                       api::status_text(resp.status)));
    auto folder = read_folder_response(resp.body);
    if (!folder) return base::Error(fmt::format("Failed to parse folder response: {}", kDecodeError));
    return std::move(folder->id);
}

base::Result<void> support_upload_file(const SupportClient& client, std::string_view token, std::string_view folder_id,
                                       std::string_view file_name, const std::filesystem::path& path) {
    // Read before the request is built, so an unreadable file costs no network call. The whole
    // file is held in memory until the request has been sent.
    auto data = read_whole_file(path);
    if (!data) return base::Error("Cannot read gz file: " + data.error().text);
    const std::string url = client.base_url + "/api/file/upload";
    auto r = request("POST", url, token);
    api::MultipartPart folder;
    folder.name = "folderId";
    folder.data = std::string(folder_id);
    api::MultipartPart file;
    file.name = "targetFile";
    // Moved, not copied, so a large file is not held twice at this step.
    file.data = std::move(*data);
    // The name shown to the server is the caller's and need not match the local path.
    file.filename = std::string(file_name);
    file.content_type = "application/octet-stream";
    r.body = api::MultipartBody{{std::move(folder), std::move(file)}};
    auto answer = client.http.execute(std::move(r));
    if (auto* err = std::get_if<api::TransportError>(&answer))
        return base::Error("Upload request failed: " + transport_text(*err, url));
    const auto& resp = std::get<api::Response>(answer);
    // The status alone decides success; the body of an accepted upload is not read.
    if (!resp.is_success()) return base::Error(fmt::format("Upload failed ({})", api::status_text(resp.status)));
    return {};
}

}  // namespace kestro_vadu::support_report

/*
 * Carries out the requests of a block transfer and turns their answers into typed results or
 * errors. Planning is a chain: the server's block hashes are compared with the local ones,
 * signatures are fetched for the blocks that differ, the diff yields a plan, and the checked plan
 * becomes an upload body. A failed step ends the chain and its error goes up to the caller. Ready
 * bytes and a body encoded on the way both end in the same PUT and differ in the stream they
 * supply. The functions keep no state between calls, so the caller carries the hashes, the task
 * and any resume offset from one to the next.
 */
#include "blockmode/api.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "api/files/transfer_support.h"
#include "base/log.h"
#include "blockmode/matcher.h"
#include "blockmode/records.h"

namespace kestro_vadu::blockmode {

using api::encode_path_segment;
using api::files::status_error;

// The status alone picks the outcome, and the body only fills in its details. A known relation
// between the two copies, even "not found", is a value; refusals and unexpected statuses are
// errors that carry their status.
base::Result<SyncCheckOutcome> sync_check(const api::ApiClient& api, std::string_view file_name, std::string_view md5,
                                          std::string_view folder_id, std::string_view task, std::uint64_t length) {
    // Written compactly with the keys in ascending order, which is also the
    // order md5, name, parentFolder, size, task.
    nlohmann::json body = {{"md5", std::string(md5)},
                           {"name", std::string(file_name)},
                           {"parentFolder", std::string(folder_id)},
                           {"size", std::to_string(length)},
                           {"task", std::string(task)}};
    auto resp = api.api_post("/sync/check", body);
    if (!resp) return std::move(resp).error();
    switch (resp->status) {
        case 200: {
            auto parsed = parse_sync_check_response(resp->body);
            // An unreadable body is no error for a 200: the status has already settled that the
            // copies are equal, so only the file details are left out.
            if (!parsed || !parsed->file) return SyncCheckOutcome(UpToDate{});
            return SyncCheckOutcome(UpToDate{file_info_from_sync_check(std::move(*parsed->file))});
        }
        case 206: {
            auto parsed = parse_sync_check_response(resp->body);
            // Unlike for a 200, the body matters here, since a guessed offset would send the wrong
            // tail. A body that parses but names no task gives offset 0, which means sending from
            // the first byte.
            if (!parsed) return base::Error("Failed to parse sync/check 206 response: " + parsed.error().text);
            return SyncCheckOutcome(Resume{parsed->task ? parsed->task->length : 0});
        }
        case 210: {
            auto parsed = parse_sync_check_response(resp->body);
            if (!parsed) return base::Error("Failed to parse sync/check 210 response: " + parsed.error().text);
            // An answer that parses but lacks the file or the hashes is still a Delta, with that
            // field left empty, so an empty hash list is something the caller can meet.
            Delta delta;
            if (parsed->file) delta.file_id = sync_check_file_id_text(*parsed->file);
            if (parsed->hashes) delta.hashes = std::move(*parsed->hashes);
            return SyncCheckOutcome(std::move(delta));
        }
        case 403:
            return status_error("Permission denied", 403);
        case 404:
            return SyncCheckOutcome(NotFound{});
        case 422:
            return status_error("Invalid file name", 422);
        case 423:
            return status_error("File is locked by another user", 423);
        case 507:
            return status_error("Insufficient storage quota", 507);
        default:
            return status_error(fmt::format("sync/check failed ({}): {}", resp->status,
                                            api::files::cut_utf8_bytes(resp->body, api::kMaxErrorBody)),
                                resp->status);
    }
}

base::Result<std::vector<std::string>> fetch_master_hashes(const api::ApiClient& api, std::string_view file_id) {
    auto resp = api.api_get("/hash/" + encode_path_segment(file_id));
    if (!resp) return std::move(resp).error();
    if (!resp->is_success())
        return status_error(
            fmt::format("fetch_master_hashes failed ({}): {}", api::status_text(resp->status), resp->body),
            resp->status);
    auto parsed = parse_hashes_response(resp->body);
    if (!parsed) return base::Error("Failed to parse master hashes response: " + parsed.error().text);
    return std::move(parsed->hashes);
}

base::Result<SubBlockIndex> fetch_sub_block_signatures(const api::ApiClient& api, std::string_view file_id,
                                                       std::span<const std::uint32_t> blocks) {
    nlohmann::json offsets = nlohmann::json::array();
    for (std::uint32_t b : blocks) offsets.push_back(b);
    // The inner pair with a string first makes the JSON library build an object, so blocks 2 and 5
    // go out as {"offsets":[2,5]}.
    auto resp = api.api_post("/hash/" + encode_path_segment(file_id), nlohmann::json{{"offsets", std::move(offsets)}});
    if (!resp) return std::move(resp).error();
    if (!resp->is_success())
        return status_error(
            fmt::format("fetch_sub_block_signatures failed ({}): {}", api::status_text(resp->status), resp->body),
            resp->status);
    auto parsed = parse_sub_block_hashes_response(resp->body);
    if (!parsed) return base::Error("Failed to parse sub-block signatures: " + parsed.error().text);
    SubBlockIndex index;
    // The answer is read together with the block numbers that were asked for, the same span in the
    // same order as in the request.
    add_sub_block_signatures(index, blocks, parsed->hashes);
    return index;
}

// Takes the plan by value and moves it into the result, so a plan that is refused is gone. The
// size limit is tested before the id, and its error wins when both are bad.
base::Result<UploadPlan> check_upload_plan(std::string_view file_id, BlockPlan plan) {
    std::size_t adds = 0;
    // Whatever is not an AddBlock is logged as a copy: ten actions with three AddBlocks read "10
    // total (7 copy, 3 add)".
    for (const auto& a : plan) adds += std::holds_alternative<AddBlock>(a) ? 1 : 0;
    base::log::debug(kApiLogTarget, "[BLOCK] Upload actions: {} total ({} copy, {} add)", plan.size(),
                     plan.size() - adds, adds);
    // The scan in plan_against already works under a limit, but this function can be called with a
    // plan from anywhere, so it tests the plan again.
    auto limit = check_new_bytes(plan);
    if (!limit) return std::move(limit).error();
    // The request paths use the id as text, and only the body needs it as a number. On the way
    // through plan_block_upload_body a non-numeric id is therefore noticed only after the file has
    // been scanned.
    auto id = parse_u32_decimal(file_id);
    if (!id) return base::Error(fmt::format("Invalid file ID '{}': {}", file_id, id.error().text));
    return UploadPlan{*id, std::move(plan)};
}

// Has three results to tell apart: an error, an empty optional when no signatures are needed, and
// an index. Callers must test the outer result before the inner optional.
base::Result<std::optional<SubBlockIndex>> signatures_for_upload(const api::ApiClient& api, std::string_view file_id,
                                                                 std::span<const std::string> local_hashes,
                                                                 std::span<const std::string> server_hashes) {
    // The order of the arguments matters: the server's list comes first because its blocks are the
    // ones wanted. With A, B, C on the server and A, X, C locally, only the block of B is asked
    // for.
    std::vector<std::uint32_t> differing = blocks_missing_from(server_hashes, local_hashes);
    if (differing.empty()) return std::optional<SubBlockIndex>();
    base::log::debug(kApiLogTarget, "[BLOCK] Fetching sub-block signatures for {} differing blocks", differing.size());
    auto fetched = fetch_sub_block_signatures(api, file_id, differing);
    if (!fetched) return std::move(fetched).error();
    return std::optional<SubBlockIndex>(std::move(*fetched));
}

base::Result<BlockPlan> plan_against(const api::ApiClient& api, std::string_view file_id,
                                     std::span<const std::string> local_hashes,
                                     std::span<const std::string> server_hashes,
                                     const std::filesystem::path& local_path, std::uint64_t local_size,
                                     const KnownWindows* known) {
    // Has to stay alive until the scan is done, because the diff gets a plain pointer into it, or
    // null when the server has no block that the local file lacks.
    auto index = signatures_for_upload(api, file_id, local_hashes, server_hashes);
    if (!index) return std::move(index).error();
    // A plan that cannot stay within the limit is refused as soon as the scan
    // is sure of it, not after scanning the rest of the file.
    return diff_upload_blocks(local_hashes, server_hashes, local_path, local_size, *index ? &**index : nullptr,
                              kMaxNewBytes, known);
}

// The hashes, the MD5, the size and any known windows must all describe the same state of the
// local file. The returned body is encoded from that path while it is sent, so the file must not
// change before the upload ends.
base::Result<BlockBody> plan_block_upload_body(const api::ApiClient& api, std::string_view file_id,
                                               std::span<const std::string> local_hashes,
                                               std::span<const std::string> server_hashes,
                                               const std::filesystem::path& local_path, const Md5Bytes& local_md5,
                                               std::uint64_t local_size, const KnownWindows* known) {
    auto plan = plan_against(api, file_id, local_hashes, server_hashes, local_path, local_size, known);
    if (!plan) return std::move(plan).error();
    auto checked = check_upload_plan(file_id, std::move(*plan));
    if (!checked) return std::move(checked).error();
    return BlockBody::for_existing_file(checked->file_id, local_md5, local_size, std::move(checked->plan), local_path);
}

// Builds the streaming body and then takes all of its bytes, so both forms share one encoding. The
// whole body is held in memory, and the scan gets no known windows.
base::Result<Bytes> plan_block_upload(const api::ApiClient& api, std::string_view file_id,
                                      std::span<const std::string> local_hashes,
                                      std::span<const std::string> server_hashes,
                                      const std::filesystem::path& local_path, const Md5Bytes& local_md5,
                                      std::uint64_t local_size) {
    auto body = plan_block_upload_body(api, file_id, local_hashes, server_hashes, local_path, local_md5, local_size);
    if (!body) return std::move(body).error();
    return body->bytes();
}

namespace {

// Takes a function that makes the stream, not a finished stream, because the progress reporter has
// to exist first and is moved into it. That function is called once, after the headers are ready,
// so a failure to get them opens no stream.
base::Result<api::files::FileInfo> send_block_body(
    const api::ApiClient& api, std::string_view task,
    const std::function<api::ChunkSource(std::optional<api::ProgressReporter>)>& make_stream, std::uint64_t length,
    const api::ProgressCallback& progress) {
    // Reported before anything can fail, so a caller may see a start that is followed by an error.
    if (progress) progress(0, length);
    std::string url = api.api_url("/sync/upload/" + encode_path_segment(task));
    auto headers = api.auth_headers();
    if (!headers) return std::move(headers).error();

    // Stays empty without a callback, so the stream is not handed a reporter that has nothing to
    // call.
    std::optional<api::ProgressReporter> reporter;
    if (progress) reporter = api::ProgressReporter{progress, length, 0, std::nullopt};

    api::Request req;
    req.method = "PUT";
    req.url = url;
    req.headers = std::move(*headers);
    req.headers.emplace_back("User-Agent", api.user_agent());
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    // The length declared here must equal the number of bytes the stream gives, which for a
    // resumed body is the tail and not the whole.
    req.body = api::StreamBody{make_stream(std::move(reporter)), length};
    req.timeout = api::files::upload_timeout(api, length);
    auto answer = api.upload_http().execute(std::move(req));
    // No answer arrived, so the error has no status to carry, unlike the refusal below.
    if (auto* err = std::get_if<api::TransportError>(&answer))
        return base::Error("Block upload failed: " + api::error_chain_text(*err), std::nullopt, true);
    const auto& resp = std::get<api::Response>(answer);
    if (!resp.is_success())
        return status_error(fmt::format("Block upload failed ({}): {}", api::status_text(resp.status), resp.body),
                            resp.status);
    auto info = parse_block_upload_response(resp.body);
    if (!info) return std::move(info).error();
    // Comes only after the answer has been accepted and parsed; having sent the last byte is not
    // enough for this call.
    if (progress) progress(length, length);
    base::log::debug(kApiLogTarget, "[BLOCK] Upload completed ({})", api::status_text(resp.status));
    return std::move(*info);
}

}  // namespace

base::Result<api::files::FileInfo> upload_blocks(const api::ApiClient& api, std::string_view task, Bytes body,
                                                 const api::ProgressCallback& progress) {
    // Taken before the move below, after which the size of `body` can no longer be relied on.
    const std::uint64_t length = body.size();
    auto shared = std::make_shared<const Bytes>(std::move(body));
    // The lambda may hold `shared` by reference because it is called before send_block_body
    // returns.
    return send_block_body(
        api, task,
        [&shared](std::optional<api::ProgressReporter> reporter) {
            return api::buffer_chunk_stream(shared, std::move(reporter));
        },
        length, progress);
}

// `from` counts bytes of the encoded body, not of the local file, so a resumed task needs a body
// identical to the one partly sent. The body is used by reference and must outlive the call.
base::Result<api::files::FileInfo> upload_blocks(const api::ApiClient& api, std::string_view task,
                                                 const BlockBody& body, std::uint64_t from,
                                                 const api::ProgressCallback& progress) {
    // The cap keeps the unsigned subtraction from wrapping: of 1000 bytes, 300 leaves 700, and
    // 1200 leaves 0 instead of a huge length.
    const std::uint64_t length = body.size() - std::min(from, body.size());
    return send_block_body(
        api, task,
        [&body, from](std::optional<api::ProgressReporter> reporter) { return body.stream(from, std::move(reporter)); },
        length, progress);
}

}  // namespace kestro_vadu::blockmode

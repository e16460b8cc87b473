/*
 * Turns the parameters of an edit request into a BridgeVaduRequest and builds the payload later
 * emitted from them. The query road is lenient: it trims values, takes blank ones as absent, fills
 * in defaults and cannot report an error. The JSON road is strict: it maps each key to a field,
 * checks its type and stops at the first error with a position in the text. JSON strings are
 * stored as they stand, neither trimmed nor tested for blanks.
 */
#include "bridge/params.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/text.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::bridge {
namespace {

namespace json = base::json;

// The order is shared: it indexes kMainNames and the `seen` flags, and it is the order of the
// elements in an array body. A new field goes before kFieldCount, at the same place in kMainNames.
enum Field { kFileId, kFolderId, kPlatformUrl, kNonce, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kMainNames{"fileId", "folderId", "platformUrl", "nonce"};

// All aliases of a parameter lead to the same Field, which is how two different keys can count as
// one duplicate. None means the key is unknown.
std::optional<Field> field_of(std::string_view key) {
    auto in = [&](std::span<const std::string_view> names) {
        return std::find(names.begin(), names.end(), key) != names.end();
    };
    if (in(kFileIdNames)) return kFileId;
    if (in(kFolderIdNames)) return kFolderId;
    if (in(kPlatformUrlNames)) return kPlatformUrl;
    if (in(kNonceNames)) return kNonce;
    return std::nullopt;
}

base::Error at(std::string text, const json::Position& p) {
    return base::Error(text + json::position_suffix(p));
}

// Reads one field's value into the request.
base::Result<void> read_field(Field f, const json::Value& v, BridgeVaduRequest& out) {
    // Null stands for "no nonce" only here; a null in another field falls through to the type
    // error below.
    if (f == kNonce && v.is_null()) {
        out.nonce.reset();
        return {};
    }
    if (!v.is_string()) return at("invalid type: " + json::describe(v) + ", expected a string", v.end);
    switch (f) {
        case kFileId:
            out.fileId = v.text;
            break;
        case kFolderId:
            out.folderId = v.text;
            break;
        case kPlatformUrl:
            out.platformUrl = v.text;
            break;
        // Only kNonce arrives here, since field_of never yields kFieldCount and the array road
        // refuses longer arrays before it casts an index.
        default:
            out.nonce = v.text;
            break;
    }
    return {};
}

std::string missing(Field f) {
    return "missing field `" + std::string(kMainNames[f]) + "`";
}

}  // namespace

// Precedence follows `names`, not the order in the query. A blank value does not end the search:
// with "file" blank and "fileId" set to "7", the result is "7".
std::optional<std::string> find_param(const QueryMap& query, std::span<const std::string_view> names) {
    for (auto name : names) {
        auto it = query.find(std::string(name));
        if (it == query.end()) continue;
        if (auto v = non_empty(it->second)) return v;
    }
    return std::nullopt;
}

BridgeVaduRequest bridge_request_from_query(const QueryMap& query) {
    BridgeVaduRequest r;
    // A missing file or platform becomes an empty text rather than an error, so the caller has to
    // test for it.
    r.fileId = find_param(query, kFileIdNames).value_or("");
    r.folderId = find_param(query, kFolderIdNames).value_or(default_folder_id());
    r.platformUrl = find_param(query, kPlatformUrlNames).value_or("");
    r.nonce = find_param(query, kNonceNames);
    return r;
}

base::Result<BridgeVaduRequest> decode_bridge_request(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return doc.error();
    BridgeVaduRequest out;
    if (doc->is_object()) {
        std::array<bool, kFieldCount> seen{};
        for (const auto& [key, value] : doc->members) {
            auto f = field_of(key);
            if (!f) continue;
            // Aliases share one flag: {"file":"a","fileId":"b"} fails at the second value with
            // "duplicate field `fileId`".
            if (seen[*f]) return at("duplicate field `" + std::string(kMainNames[*f]) + "`", value.pos);
            seen[*f] = true;
            if (auto r = read_field(*f, value, out); !r) return r.error();
        }
        // Only these two are required. An absent folder or nonce keeps the struct's initial value,
        // "0" or none.
        if (!seen[kFileId]) return at(missing(kFileId), doc->end);
        if (!seen[kPlatformUrl]) return at(missing(kPlatformUrl), doc->end);
        return out;
    }
    if (doc->is_array()) {
        const auto& items = doc->items;
        auto short_at = [&](std::size_t n) {
            return at("invalid length " + std::to_string(n) + ", expected struct BridgeVaduRequest with 4 elements",
                      doc->end);
        };
        if (items.empty()) return short_at(0);
        // Checked before the loop so that the cast to Field stays in range; with five items the
        // error points at the fifth.
        if (items.size() > kFieldCount) return at("trailing characters", items[kFieldCount].pos);
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto r = read_field(static_cast<Field>(i), items[i], out); !r) return r.error();
        // A missing folder takes its default, so a short array is counted
        // up to the platform URL that it lacks.
        if (items.size() < 3) return short_at(2);
        return out;
    }
    return at("invalid type: " + json::describe(*doc) + ", expected struct BridgeVaduRequest", doc->end);
}

std::string default_folder_id() {
    return "0";
}

std::optional<std::string> non_empty(std::string_view text) {
    auto t = base::trim(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Adds "platformHost", derived from the URL, to the request's own fields. The "nonce" key is
// present even without a nonce, as an explicit null.
nlohmann::json vadu_request_payload(std::string_view file_id, std::string_view folder_id, std::string_view platform_url,
                                    const std::optional<std::string>& nonce) {
    return nlohmann::json{{"fileId", std::string(file_id)},
                          {"folderId", std::string(folder_id)},
                          {"platformUrl", std::string(platform_url)},
                          {"platformHost", secure_storage::platform_host_of(platform_url)},
                          {"nonce", nonce ? nlohmann::json(*nonce) : nlohmann::json(nullptr)}};
}

}  // namespace kestro_vadu::bridge

/*
 * Turns the JSON answers of a support server into records and picks the token and the root folder
 * id out of them. Folder and account bodies go through read_object, which parses the text, checks
 * the top-level keys and fills the record from a table of fields; the setters in those tables
 * check text before storing it. Token answers take a more lenient path that falls back from a
 * record to a bare string and then to raw text. The root folder id comes from an account that has
 * already been read. The field tables are built once and shared by later calls.
 */
#include "support_report/answers.h"

#include <limits>

#include "base/text.h"

namespace kestro_vadu::support_report {
namespace {

using base::json::Field;
using base::json::Presence;
using base::json::Value;

constexpr std::string_view kNoToken = "No token in support server response";
constexpr std::string_view kNoRoot = "Support account has no root folder";

// Strings the record keeps, nested ones included, must be valid UTF-8;
// values of skipped keys are not looked into.
bool kept_text_is_utf8(const Value& v) {
    switch (v.kind) {
        case Value::Kind::String:
            return base::is_valid_utf8(v.text);
        case Value::Kind::Array:
            for (const auto& item : v.items)
                if (!kept_text_is_utf8(item)) return false;
            return true;
        case Value::Kind::Object:
            // Keys inside a kept object are stored with it, so they are checked as well as the
            // values.
            for (const auto& [key, member] : v.members)
                if (!base::is_valid_utf8(key) || !kept_text_is_utf8(member)) return false;
            return true;
        default:
            return true;
    }
}

// Wraps the check as a Result so that field setters can pass its error straight on.
base::Result<void> utf8_checked(const Value& v) {
    if (!kept_text_is_utf8(v)) return base::Error("invalid unicode code point");
    return {};
}

// Each top-level key must be valid UTF-8, even one that no field uses, while the value of an
// unused key is not checked. A body that is not an object skips this loop and is left to
// read_record.
template <class R>
base::Result<R> read_object(std::string_view body, std::string_view name, std::span<const Field<R>> fields) {
    auto doc = base::json::parse(body);
    if (!doc) return doc.error();
    if (doc->is_object())
        for (const auto& [key, member] : doc->members)
            if (!base::is_valid_utf8(key)) return base::Error("invalid unicode code point");
    return base::json::read_record<R>(*doc, name, fields, base::json::Source::Text);
}

// Makes a required field that accepts a string or an integer and stores it as text in the given
// member. The kind is checked before the encoding, so a value of the wrong kind reports that error
// first.
template <class R>
Field<R> val_field(std::string_view key, std::string R::*m) {
    return {key, Presence::Required, [m](const Value& v, R& r) -> base::Result<void> {
                auto text = read_val(v);
                if (!text) return text.error();
                if (auto ok = utf8_checked(v); !ok) return ok;
                r.*m = std::move(*text);
                return {};
            }};
}

}  // namespace

// Brings an id to text whichever way it was sent: 42 and "42" both give 42. Fractions, booleans,
// null, arrays and objects are errors.
base::Result<std::string> read_val(const Value& value) {
    switch (value.kind) {
        case Value::Kind::String:
            return value.text;
        case Value::Kind::Integer:
            return std::to_string(value.integer);
        case Value::Kind::Unsigned:
            // Unsigned values must fit a signed 64-bit integer: 9223372036854775807 is accepted,
            // and one more falls through to the error.
            if (value.unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::to_string(value.unsigned_);
            break;
        default:
            break;
    }
    return base::Error("data did not match any variant of untagged enum Val");
}

base::Result<FolderResponse> read_folder_response(std::string_view body) {
    static const std::vector<Field<FolderResponse>> fields = {val_field<FolderResponse>("id", &FolderResponse::id)};
    return read_object<FolderResponse>(body, "struct FolderResponse", fields);
}

base::Result<AccountInfo> read_account_info(std::string_view body) {
    static const std::vector<Field<AccountInfo>> fields = {
        val_field<AccountInfo>("id", &AccountInfo::id),
        {"login", Presence::Required,
         [](const Value& v, AccountInfo& a) -> base::Result<void> {
             auto s = base::json::read_string(v);
             if (!s) return s.error();
             if (auto ok = utf8_checked(v); !ok) return ok;
             a.login = std::move(*s);
             return {};
         }},
        {"roots", Presence::Required,
         [](const Value& v, AccountInfo& a) -> base::Result<void> {
             // Only the outer shape is enforced here. The items are kept as raw values, and
             // support_root_folder_id judges the first one when it is needed.
             if (!v.is_array())
                 return base::Error("invalid type: " + base::json::describe(v) + ", expected a sequence");
             if (auto ok = utf8_checked(v); !ok) return ok;
             a.roots = v.items;
             return {};
         }},
    };
    return read_object<AccountInfo>(body, "struct AccountInfo", fields);
}

base::Result<AuthResponse> read_auth_response(std::string_view text) {
    static const std::vector<Field<AuthResponse>> fields = {
        base::json::optional_string_field<AuthResponse>("token", &AuthResponse::token)};
    return base::json::read_record_text<AuthResponse>(text, "struct AuthResponse", fields);
}

base::Result<std::string> support_token_from_text(std::string_view text) {
    // A missing or unreadable token is not an error yet; the next forms are tried in turn.
    if (auto answer = read_auth_response(text); answer && answer->token) return std::move(*answer->token);
    if (auto doc = base::json::parse(text); doc && doc->is_string()) return std::move(doc->text);
    // Last resort for text that is not valid JSON. An unterminated "abc loses its leading quote
    // and gives abc.
    std::string_view rest = base::trim(text);
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
    // Nothing but blanks and quotes means there is no token.
    if (rest.empty()) return base::Error(std::string(kNoToken));
    return std::string(rest);
}

// Looks at the first root only. An unsigned number is written out over its full 64-bit range,
// without the limit in read_val, and a string is returned as it is. Other kinds, and negative
// integers such as -5, count as having no root folder.
base::Result<std::string> support_root_folder_id(const AccountInfo& account) {
    if (account.roots.empty()) return base::Error(std::string(kNoRoot));
    const Value& first = account.roots.front();
    if (first.kind == Value::Kind::Unsigned) return std::to_string(first.unsigned_);
    // "-0" is the integer zero.
    if (first.kind == Value::Kind::Integer && first.integer == 0) return std::string("0");
    if (first.kind == Value::Kind::String) return first.text;
    return base::Error(std::string(kNoRoot));
}

}  // namespace kestro_vadu::support_report

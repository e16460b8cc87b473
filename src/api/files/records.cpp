/*
 * Turns the server's JSON for files and folders into records, and reads the lock state out of a
 * file record. One table of fields per record type drives all its readers, so a parsed value, a
 * response text and a nlohmann document go through the same fields. The lock is stored as raw JSON
 * while reading and is interpreted only when is_locked_value is asked.
 */
#include "api/files/records.h"

#include <array>
#include <limits>

namespace kestro_vadu::api::files {
namespace {

namespace json = base::json;
using json::Field;
using json::Presence;

// The table is built on the first call and shared afterwards; C++ makes that first initialisation
// thread-safe. A field added here reaches every reader of a file record, and the array's size must
// be raised with it.
const std::array<Field<FileInfo>, 11>& file_fields() {
    static const std::array<Field<FileInfo>, 11> fields = {
        json::string_or_int_field<FileInfo>("id", Presence::Required, &FileInfo::id),
        json::string_field<FileInfo>("name", Presence::Required, &FileInfo::name),
        json::string_or_int_field<FileInfo>("parent_id", Presence::Required, &FileInfo::parent_id),
        json::u64_field<FileInfo>("size", Presence::Default, &FileInfo::size),
        json::optional_string_field<FileInfo>("hash", &FileInfo::hash),
        json::optional_string_field<FileInfo>("modification", &FileInfo::modification),
        json::optional_string_field<FileInfo>("guid", &FileInfo::guid),
        json::bool_field<FileInfo>("can_write", Presence::Default, &FileInfo::can_write),
        json::bool_field<FileInfo>("can_download", Presence::Default, &FileInfo::can_download),
        json::optional_u64_field<FileInfo>("nb_versions", &FileInfo::nb_versions),
        Field<FileInfo>{"lock", Presence::Optional,
                        [](const json::Value& v, FileInfo& r) -> base::Result<void> {
                            // Any JSON value is accepted as it came, so an unexpected kind of lock
                            // does not fail the whole record.
                            r.lock = json::to_nlohmann(v);
                            return {};
                        }},
    };
    return fields;
}

const std::array<Field<FolderInfo>, 3>& folder_fields() {
    static const std::array<Field<FolderInfo>, 3> fields = {
        json::string_or_int_field<FolderInfo>("id", Presence::Required, &FolderInfo::id),
        json::string_field<FolderInfo>("name", Presence::Required, &FolderInfo::name),
        json::string_or_int_field<FolderInfo>("parent_id", Presence::Default, &FolderInfo::parent_id),
    };
    return fields;
}

// A number locks when it is a non-zero integer that fits a signed 64-bit
// integer; fractions, exponents and larger integers never do.
bool number_locks(const nlohmann::json& n) {
    // is_number_integer is true for unsigned values too, so they are excluded here and meet the
    // range check below. A negative number locks, -1 for one.
    if (n.is_number_integer() && !n.is_number_unsigned()) return n.get<std::int64_t>() != 0;
    if (n.is_number_unsigned()) {
        auto u = n.get<std::uint64_t>();
        // 9223372036854775807 still locks, 9223372036854775808 does not.
        return u != 0 && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    return false;
}

}  // namespace

base::Result<FileInfo> read_file_info(const base::json::Value& v, base::json::Source src) {
    const auto& f = file_fields();
    return json::read_record<FileInfo>(v, "struct FileInfo", std::span<const Field<FileInfo>>(f), src);
}

base::Result<FolderInfo> read_folder_info(const base::json::Value& v, base::json::Source src) {
    const auto& f = folder_fields();
    return json::read_record<FolderInfo>(v, "struct FolderInfo", std::span<const Field<FolderInfo>>(f), src);
}

base::Result<FileInfo> parse_file_info_text(std::string_view body) {
    const auto& f = file_fields();
    return json::read_record_text<FileInfo>(body, "struct FileInfo", std::span<const Field<FileInfo>>(f));
}

base::Result<FolderInfo> parse_folder_info_text(std::string_view body) {
    const auto& f = folder_fields();
    return json::read_record_text<FolderInfo>(body, "struct FolderInfo", std::span<const Field<FolderInfo>>(f));
}

base::Result<FileInfo> read_file_info(const nlohmann::json& doc) {
    return read_file_info(json::from_nlohmann(doc), json::Source::Document);
}

// Decides by the JSON type of the lock. An absent or null lock means unlocked, a string locks
// whatever its text, even when empty, and an array locks when it has an element.
bool is_locked_value(const FileInfo& info) {
    if (!info.lock || info.lock->is_null()) return false;
    const nlohmann::json& lock = *info.lock;
    switch (lock.type()) {
        case nlohmann::json::value_t::boolean:
            return lock.get<bool>();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return number_locks(lock);
        case nlohmann::json::value_t::string:
            return true;
        case nlohmann::json::value_t::array:
            return !lock.empty();
        case nlohmann::json::value_t::object: {
            // {} is unlocked, while an object with content but no `locked` key is locked. When the
            // key is there it decides: null means no, booleans and numbers follow the rules above,
            // and a string, array or object means locked, even an empty one.
            if (lock.empty()) return false;
            auto it = lock.find("locked");
            if (it == lock.end()) return true;
            if (it->is_null()) return false;
            if (it->is_boolean()) return it->get<bool>();
            if (it->is_number()) return number_locks(*it);
            return true;
        }
        default:
            // Null was dealt with at the top, so what ends here is binary or discarded values.
            return false;
    }
}

}  // namespace kestro_vadu::api::files

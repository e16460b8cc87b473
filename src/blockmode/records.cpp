/*
 * Turns JSON answer bodies into the typed records of the block transfer, using tables that bind
 * each key to a setter. A parse function hands its body and table to the strict JSON reader, whose
 * setters fill one record. Setters for nested records call the read functions further down, which
 * run the same kind of table over an inner value. Errors come back as results: a failing setter
 * returns its error at once and leaves its member unassigned. The tables are constant
 * function-local statics, built on first use and shared by later calls.
 */
#include "blockmode/records.h"

#include <array>
#include <cctype>
#include <span>

namespace kestro_vadu::blockmode {
namespace {

namespace json = base::json;
using json::Field;
using json::Presence;
using json::Source;
using json::Value;

// A nested record reports its own position; the enclosing record then adds
// the position of the nested value, so the inner one is dropped to keep one
// position per message.
std::string without_position(std::string text) {
    // The leading space belongs to the pattern, so cutting at its start leaves no trailing blank
    // in the message.
    static constexpr std::string_view kAt = " at line ";
    // The search runs from the back because a position stands at the end of a message; the same
    // words earlier, say inside a quoted value, are left alone.
    auto at = text.rfind(kAt);
    if (at == std::string::npos) return text;
    std::string_view rest = std::string_view(text).substr(at + kAt.size());
    // Consumes the leading digits of the view it is given and tells whether there was at least
    // one, so the checks below can be chained on the same view.
    auto digits = [](std::string_view& s) {
        std::size_t n = 0;
        while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
        s.remove_prefix(n);
        return n > 0;
    };
    static constexpr std::string_view kColumn = " column ";
    if (!digits(rest) || !rest.starts_with(kColumn)) return text;
    rest.remove_prefix(kColumn.size());
    if (!digits(rest) || !rest.empty()) return text;
    text.resize(at);
    return text;
}

base::Result<std::string> read_any_string(const Value& v) {
    return json::read_string(v);
}

// Binds a key to a member that keeps the JSON value in whatever type it came. The setter has no
// failure of its own, so a number and a string are both accepted as an id.
template <class R>
Field<R> json_value_field(std::string_view key, nlohmann::json R::*m) {
    // The member pointer is captured by value because the setter outlives this call inside a
    // static table.
    return {key, Presence::Optional, [m](const Value& v, R& r) -> base::Result<void> {
                r.*m = json::to_nlohmann(v);
                return {};
            }};
}

// As above, but for an optional member: it stays empty unless the setter runs, so an absent key
// can be told from a stored value.
template <class R>
Field<R> optional_json_value_field(std::string_view key, std::optional<nlohmann::json> R::*m) {
    return {key, Presence::Optional, [m](const Value& v, R& r) -> base::Result<void> {
                r.*m = json::to_nlohmann(v);
                return {};
            }};
}

// Reads an array of strings, keeping its order. The first bad item fails the whole list, since
// dropping it would shift the later hashes to wrong block numbers; an empty array gives an empty
// list.
base::Result<std::vector<std::string>> read_string_list(const Value& v) {
    if (!v.is_array()) return base::Error("invalid type: " + json::describe(v) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        auto s = read_any_string(item);
        if (!s) return s.error();
        out.push_back(std::move(*s));
    }
    return out;
}

// The returned reference stays valid for the rest of the program, which the spans made from it
// rely on. The count is part of the type: a tenth entry needs the 9 raised in both places.
const std::array<Field<SyncCheckFile>, 9>& sync_check_file_fields() {
    static const std::array<Field<SyncCheckFile>, 9> fields = {
        json_value_field<SyncCheckFile>("id", &SyncCheckFile::id),
        json::optional_string_field<SyncCheckFile>("name", &SyncCheckFile::name),
        optional_json_value_field<SyncCheckFile>("parent_id", &SyncCheckFile::parent_id),
        json::optional_u64_field<SyncCheckFile>("size", &SyncCheckFile::size),
        json::optional_string_field<SyncCheckFile>("hash", &SyncCheckFile::hash),
        json::optional_string_field<SyncCheckFile>("modification", &SyncCheckFile::modification),
        json::optional_string_field<SyncCheckFile>("guid", &SyncCheckFile::guid),
        json::bool_field<SyncCheckFile>("can_write", Presence::Default, &SyncCheckFile::can_write),
        json::bool_field<SyncCheckFile>("can_download", Presence::Default, &SyncCheckFile::can_download),
    };
    return fields;
}

const std::array<Field<SyncCheckTask>, 1>& sync_check_task_fields() {
    static const std::array<Field<SyncCheckTask>, 1> fields = {
        json::u64_field<SyncCheckTask>("length", Presence::Default, &SyncCheckTask::length),
    };
    return fields;
}

// All three keys are optional, so an answer may carry none of them. An absent "hashes" leaves the
// member empty, whereas an empty array sets it to an empty list; callers can tell the two apart.
const std::array<Field<SyncCheckResponse>, 3>& sync_check_response_fields() {
    static const std::array<Field<SyncCheckResponse>, 3> fields = {
        Field<SyncCheckResponse>{"hashes", Presence::Optional,
                                 [](const Value& v, SyncCheckResponse& r) -> base::Result<void> {
                                     auto list = read_string_list(v);
                                     if (!list) return list.error();
                                     r.hashes = std::move(*list);
                                     return {};
                                 }},
        Field<SyncCheckResponse>{"file", Presence::Optional,
                                 [](const Value& v, SyncCheckResponse& r) -> base::Result<void> {
                                     // The source is fixed to text because this table is used only
                                     // for bodies parsed from text; using it for another source
                                     // would need this changed.
                                     auto f = read_sync_check_file(v, Source::Text);
                                     if (!f) return base::Error(without_position(f.error().text));
                                     // Reached only after a successful read, so a failed nested
                                     // record never replaces the member.
                                     r.file = std::move(*f);
                                     return {};
                                 }},
        Field<SyncCheckResponse>{"task", Presence::Optional,
                                 [](const Value& v, SyncCheckResponse& r) -> base::Result<void> {
                                     auto t = read_sync_check_task(v, Source::Text);
                                     if (!t) return base::Error(without_position(t.error().text));
                                     r.task = *t;
                                     return {};
                                 }},
    };
    return fields;
}

// Here "hashes" is required, unlike in the sync check's answer, so its absence is an error and not
// an empty list.
const std::array<Field<HashesResponse>, 1>& hashes_response_fields() {
    static const std::array<Field<HashesResponse>, 1> fields = {
        Field<HashesResponse>{"hashes", Presence::Required,
                              [](const Value& v, HashesResponse& r) -> base::Result<void> {
                                  auto list = read_string_list(v);
                                  if (!list) return list.error();
                                  r.hashes = std::move(*list);
                                  return {};
                              }},
    };
    return fields;
}

// Both keys are required. A zero "xor" is still stored: add_sub_block_signatures skips such an
// entry later, but it must hold its place so that the following sub-blocks keep their numbers.
const std::array<Field<SubBlockSig>, 2>& sub_block_sig_fields() {
    static const std::array<Field<SubBlockSig>, 2> fields = {
        Field<SubBlockSig>{"xor", Presence::Required,
                           [](const Value& v, SubBlockSig& r) -> base::Result<void> {
                               auto n = json::read_u32(v);
                               if (!n) return n.error();
                               r.xor_value = *n;
                               return {};
                           }},
        json::string_field<SubBlockSig>("md5", Presence::Required, &SubBlockSig::md5),
    };
    return fields;
}

// The sub-block lists are read with the enclosing record's source, so that a
// repeated key deep inside still fails a body read from text.
base::Result<std::vector<std::vector<SubBlockSig>>> read_sig_lists(const Value& v) {
    // The outer level has one list per requested block, and its index is what later pairs a list
    // with its block number.
    if (!v.is_array()) return base::Error("invalid type: " + json::describe(v) + ", expected a sequence");
    std::vector<std::vector<SubBlockSig>> out;
    out.reserve(v.items.size());
    for (const auto& list : v.items) {
        if (!list.is_array()) return base::Error("invalid type: " + json::describe(list) + ", expected a sequence");
        std::vector<SubBlockSig> sigs;
        sigs.reserve(list.items.size());
        for (const auto& item : list.items) {
            auto sig = read_sub_block_sig(item, Source::Text);
            if (!sig) return base::Error(without_position(sig.error().text));
            sigs.push_back(std::move(*sig));
        }
        // An empty inner list is kept too. From [[a, b], [], [c]] come three lists with c at index
        // 2; without the empty one, c would be taken for a sub-block of the second requested
        // block.
        out.push_back(std::move(sigs));
    }
    return out;
}

const std::array<Field<SubBlockHashesResponse>, 1>& sub_block_hashes_fields() {
    static const std::array<Field<SubBlockHashesResponse>, 1> fields = {
        Field<SubBlockHashesResponse>{"hashes", Presence::Required,
                                      [](const Value& v, SubBlockHashesResponse& r) -> base::Result<void> {
                                          auto lists = read_sig_lists(v);
                                          if (!lists) return lists.error();
                                          r.hashes = std::move(*lists);
                                          return {};
                                      }},
    };
    return fields;
}

const std::array<Field<SyncUploadResponse>, 1>& sync_upload_fields() {
    static const std::array<Field<SyncUploadResponse>, 1> fields = {
        Field<SyncUploadResponse>{"file", Presence::Optional,
                                  [](const Value& v, SyncUploadResponse& r) -> base::Result<void> {
                                      auto f = api::files::read_file_info(v, Source::Text);
                                      if (!f) return base::Error(without_position(f.error().text));
                                      r.file = std::move(*f);
                                      return {};
                                  }},
    };
    return fields;
}

// The table's length is deduced from the argument, so tables of different sizes share this one
// function; the span then hides the length from the reader.
template <class R, std::size_t N>
base::Result<R> read_text(std::string_view body, std::string_view name, const std::array<Field<R>, N>& fields) {
    return json::read_record_text<R>(body, name, std::span<const Field<R>>(fields));
}

}  // namespace

// Unlike the whole-body parsers, this takes a value already parsed and lets the caller choose the
// source. Its errors are passed on as they are; setters that nest it remove the position
// themselves.
base::Result<SyncCheckFile> read_sync_check_file(const Value& v, Source src) {
    // Bound by reference: without the ampersand each call would copy the table and its setters.
    const auto& f = sync_check_file_fields();
    return json::read_record<SyncCheckFile>(v, "struct SyncCheckFile", std::span<const Field<SyncCheckFile>>(f), src);
}

base::Result<SyncCheckTask> read_sync_check_task(const Value& v, Source src) {
    const auto& f = sync_check_task_fields();
    return json::read_record<SyncCheckTask>(v, "struct SyncCheckTask", std::span<const Field<SyncCheckTask>>(f), src);
}

base::Result<SubBlockSig> read_sub_block_sig(const Value& v, Source src) {
    const auto& f = sub_block_sig_fields();
    return json::read_record<SubBlockSig>(v, "struct SubBlockSig", std::span<const Field<SubBlockSig>>(f), src);
}

base::Result<SyncCheckResponse> parse_sync_check_response(std::string_view body) {
    return read_text(body, "struct SyncCheckResponse", sync_check_response_fields());
}

base::Result<HashesResponse> parse_hashes_response(std::string_view body) {
    return read_text(body, "struct HashesResponse", hashes_response_fields());
}

// Checks the shape only: the number of lists is not compared with the number of blocks requested,
// and add_sub_block_signatures pairs them up to the shorter of the two.
base::Result<SubBlockHashesResponse> parse_sub_block_hashes_response(std::string_view body) {
    return read_text(body, "struct SubBlockHashesResponse", sub_block_hashes_fields());
}

// A body without "file" still parses, leaving the member empty, so success here does not mean that
// file details were sent.
base::Result<SyncUploadResponse> parse_sync_upload_response(std::string_view body) {
    return read_text(body, "struct SyncUploadResponse", sync_upload_fields());
}

}  // namespace kestro_vadu::blockmode

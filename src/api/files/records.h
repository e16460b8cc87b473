#pragma once
// The server's descriptions of a file and of a folder. The agent only reads
// them; identifiers may come as JSON text or as JSON integers and are always
// held as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_reader.h"
#include "base/result.h"

namespace kestro_vadu::api::files {

struct FileInfo {
    std::string id;  // StringOrInt
    std::string name;
    std::string parent_id;  // StringOrInt: the folder that holds the file
    std::uint64_t size = 0;
    std::optional<std::string> hash;  // MD5 in hexadecimal, as the server writes it
    std::optional<std::string> modification;
    std::optional<std::string> guid;
    bool can_write = false;
    bool can_download = false;
    std::optional<std::uint64_t> nb_versions;
    std::optional<nlohmann::json> lock;  // any JSON value; null reads as absent
};

struct FolderInfo {
    std::string id;  // StringOrInt
    std::string name;
    std::string parent_id;  // StringOrInt; empty when the server leaves it out
};

// Reads a record from a value of the strict reader. With Source::Text a
// repeated field fails and errors carry the line and column; with
// Source::Document (a document parsed before) they carry no position.
base::Result<FileInfo> read_file_info(const base::json::Value& v, base::json::Source src);
base::Result<FolderInfo> read_folder_info(const base::json::Value& v, base::json::Source src);

// Reads a record from a whole response body: nothing but white space may
// follow it, nesting is limited to 127 levels, a repeated field fails.
base::Result<FileInfo> parse_file_info_text(std::string_view body);
base::Result<FolderInfo> parse_folder_info_text(std::string_view body);

// Reads a record from a JSON document that was parsed already (the last of
// repeated keys has won there).
base::Result<FileInfo> read_file_info(const nlohmann::json& doc);

// Whether the record's `lock` says that the file is locked on the server.
bool is_locked_value(const FileInfo& info);

}  // namespace kestro_vadu::api::files

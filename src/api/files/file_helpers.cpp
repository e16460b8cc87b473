/*
 * Turns server answers into short error texts, ids and file records, checks transferred files by
 * size and MD5, and puts a finished temporary file under its final name. For a download,
 * `download_temp_name` picks a name beside the target, and once the content is written
 * `move_file_into_place` flushes it, renames it through `rename_over` and flushes the folder.
 * Hashes from outside pass through `normalize_md5`, and one it can't read counts as no hash rather
 * than as a mismatch. The lock registry inside `local_file_lock` is the only state kept between
 * calls.
 */
#include "api/files/file_helpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "api/http.h"
#include "base/json_reader.h"
#include "base/md5.h"
#include "base/text.h"

namespace kestro_vadu::api::files {
namespace {

constexpr std::size_t kSummaryMaxChars = 200;

// Paths that differ only by repeated separators, "." components after the
// first one or a trailing separator name the same file.
std::string lock_key(const std::filesystem::path& path) {
    // "a//b/./c/" gives "a/b/c", while "./a" keeps its dot and so differs from "a". Links and ".."
    // are not resolved.
    std::string key;
    bool first = true;
    bool after_root = false;
    for (const auto& part : path) {
        const std::string& s = part.native();
        if (s.empty()) continue;  // trailing separator
        if (s == "." && !first) continue;
        if (s == "/") {
            key += "/";
            after_root = true;
            first = false;
            continue;
        }
        // The root part already ends in a separator; without `after_root`, "/a" would become
        // "//a".
        if (!first && !after_root) key += "/";
        key += s;
        first = false;
        after_root = false;
    }
    return key;
}

// The value of an entry's first member among the given keys that holds text.
const std::string* first_text_member(const nlohmann::json& entry, std::initializer_list<const char*> keys) {
    if (!entry.is_object()) return nullptr;
    for (const char* k : keys) {
        auto it = entry.find(k);
        // The order of the keys is their priority: a member that isn't a string is passed over,
        // but a blank string is taken. The pointer leads into `entry` and lives no longer than it.
        if (it != entry.end() && it->is_string()) return it->get_ptr<const std::string*>();
    }
    return nullptr;
}

}  // namespace

std::string error_summary(std::string_view body) {
    if (auto doc = base::json::parse(body); doc && doc->is_object()) {
        if (const auto* err = doc->find("error"); err && err->is_string()) {
            std::string_view text = err->text;
            if (auto cut = text.find(" in /"); cut != std::string_view::npos) text = text.substr(0, cut);
            text = base::trim(text);
            if (!text.empty()) return std::string(text);
        }
    }
    std::string_view trimmed = base::trim(body);
    if (base::utf8_length(trimmed) <= kSummaryMaxChars) return std::string(trimmed);
    return std::string(base::utf8_prefix(trimmed, kSummaryMaxChars)) + "\u2026";
}

std::optional<std::uint16_t> status_from_error(std::string_view text) {
    auto open = text.find('(');
    // Only the first parenthesis counts: "failed (404 x)" gives 404, but "a (b) (404)" gives none.
    if (open == std::string_view::npos) return std::nullopt;
    std::uint32_t value = 0;
    bool any = false;
    for (std::size_t i = open + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
        // Checked after each digit, so `value` is at most 65535 before the next multiplication and
        // can't overflow 32 bits.
        if (value > 65535) return std::nullopt;
    }
    if (!any) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::shared_ptr<std::mutex> local_file_lock(const std::filesystem::path& path) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;

    std::lock_guard lk(registry_mutex);
    // Must come before `registry[key]`: a slot just created is empty, counts as expired and would
    // be erased while `slot` still refers to it.
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto key = lock_key(path);
    auto& slot = registry[key];
    // The last holder can let go of its pointer without taking `registry_mutex`, so only `lock()`
    // tells whether the mutex still exists. Callers must keep the returned pointer for as long as
    // they hold the lock, or the next caller gets a different mutex.
    if (auto held = slot.lock()) return held;
    auto fresh = std::make_shared<std::mutex>();
    slot = fresh;
    return fresh;
}

base::Result<void> verify_upload(const FileInfo& info, std::uint64_t local_size, std::string_view local_md5) {
    if (info.size != local_size)
        return base::Error(fmt::format("size mismatch (local={} remote={})", local_size, info.size));
    // `local_md5` must already be 32 lowercase hex digits, since only the remote side is
    // normalised. Without a usable remote hash, the matching size is enough.
    if (info.hash) {
        if (auto remote = normalize_md5(*info.hash); remote && *remote != local_md5)
            return base::Error("hash mismatch after upload");
    }
    return {};
}

base::Result<void> verify_download(const std::filesystem::path& path, std::optional<std::uint64_t> expected_size,
                                   std::optional<std::string_view> expected_md5) {
    // The size goes first because it needs no reading of the content.
    if (expected_size) {
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        if (ec) return base::Error("Failed to read downloaded file metadata: " + ec.message());
        if (size != *expected_size)
            return base::Error(fmt::format("downloaded size mismatch (expected={} got={})", *expected_size, size));
    }
    if (!expected_md5) return {};
    auto expected = normalize_md5(*expected_md5);
    if (!expected) return {};
    auto actual = base::md5_file_hex(path);
    if (!actual) return actual.error();
    if (*actual != *expected) return base::Error("downloaded hash mismatch");
    return {};
}

std::optional<std::string> normalize_md5(std::string_view text) {
    auto lowered = base::ascii_lower(base::trim(text));
    if (!base::is_hex_lower_32(lowered)) return std::nullopt;
    return lowered;
}

std::string file_info_id(FileInfo info, std::string fallback) {
    // A blank id gives way to the fallback; any other is returned untrimmed.
    if (!base::trim(info.id).empty()) return std::move(info.id);
    return fallback;
}

std::optional<std::string> display_name_of(const nlohmann::json& value) {
    const std::string* text = nullptr;
    if (value.is_string())
        text = value.get_ptr<const std::string*>();
    else
        text = first_text_member(value, {"name", "label", "fullname", "full_name", "login"});
    // Only the first text member is tried: a blank "name" gives no result even when "label" is
    // filled.
    if (!text) return std::nullopt;
    auto trimmed = base::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<FileInfo> parse_file_info(std::string_view body) {
    // The general reading of a document: the last of repeated keys wins.
    auto doc = base::json::parse(body);
    if (!doc) return std::nullopt;
    const base::json::Value* record = &*doc;
    // A "file" member replaces the outer object entirely; if it can't be read as a file, the outer
    // one isn't tried.
    if (doc->is_object())
        if (const auto* file = doc->find("file")) record = file;
    auto info =
        read_file_info(base::json::from_nlohmann(base::json::to_nlohmann(*record)), base::json::Source::Document);
    if (!info || base::trim(info->id).empty()) return std::nullopt;
    return std::move(*info);
}

std::string path_lookup_url(std::string_view root_id, std::string_view path) {
    return "/path?root=" + form_encode_value(base::trim(root_id)) + "&path=" + form_encode_value(base::trim(path));
}

// Staying in the target's folder keeps the later rename within one directory, and the name depends
// on the target alone, so a retry meets the same file again.
std::filesystem::path download_temp_name(const std::filesystem::path& target) {
    // File names are bytes on this system, so every name can be kept as it
    // is, cut only where the temporary name would pass the name limit.
    return target.parent_path() / base::fit_file_name(".", target.filename().native(), ".download");
}

base::Result<void> move_file_into_place(const std::filesystem::path& source, const std::filesystem::path& target) {
    // The content must be on the disk before the name points at it, or a power
    // loss right after the rename could leave an empty working copy.
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error("Failed to write file: " + base::errno_text(errno));
    if (::fsync(fd) != 0) {
        // Saved first, because `close` may overwrite `errno`.
        int e = errno;
        ::close(fd);
        return base::Error("Failed to write file: " + base::errno_text(e));
    }
    ::close(fd);
    if (int e = rename_over(source, target); e != 0) return base::Error("Failed to write file: " + base::errno_text(e));
    // Make the new name itself durable; the file is in place either way.
    auto folder = target.parent_path();
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

int rename_over(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Holding the old file open keeps the rename from freeing its blocks, which can take long for
    // a large file; the detached thread's `close` does that instead. A missing target just leaves
    // `old` at -1. `O_NONBLOCK` keeps a FIFO from stalling the open, and `O_NOFOLLOW` leaves a
    // link's destination alone, as the rename replaces the link itself.
    const int old = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (::rename(source.c_str(), target.c_str()) != 0) {
        const int e = errno;
        if (old >= 0) ::close(old);
        return e;
    }
    if (old >= 0) {
        // The rename took place: whatever happens to the thread, the caller
        // goes on as after a replaced file.
        try {
            std::thread([old] { ::close(old); }).detach();
        } catch (const std::system_error&) {
            ::close(old);
        }
    }
    return 0;
}

const nlohmann::json* latest_version_entry(std::span<const nlohmann::json> entries) {
    const nlohmann::json* best = nullptr;
    std::string_view best_key;
    for (const auto& entry : entries) {
        const std::string* k = first_text_member(entry, {"modification", "date", "creation"});
        std::string_view key = k ? std::string_view(*k) : std::string_view();
        // Keys compare as text, so the order is by time only if the dates share a format that
        // sorts that way. On a tie the later entry wins: keys "5", "", "5" select the third. An
        // entry without a date has the empty key and wins only while no dated one has been seen.
        if (!best || key >= best_key) {
            best = &entry;
            best_key = key;
        }
    }
    return best;
}

}  // namespace kestro_vadu::api::files

/*
 * Finds, orders and deletes the local files that reports and crash uploads work with. One walk
 * over a folder listing filters by extension; the dump and log searches also record each entry's
 * write time and sort by it, while the report list takes log paths without times. Errors are taken
 * as codes and not thrown by the filesystem calls that list, so a missing folder gives an empty
 * result. Pruning uses the same sorted dump list as the upload.
 */
#include "support_report/report_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "cache/data_dir.h"

namespace kestro_vadu::support_report {
namespace fs = std::filesystem;

namespace {

// Calls f with each entry of the listing whose name has the extension, in
// listing order. A failing listing ends the walk.
template <class F>
void each_with_extension(fs::directory_iterator listing, std::string_view extension, F&& f) {
    std::error_code ec;
    // A range-based for would throw when the listing fails midway; this form reports through the
    // code, and entries already handed out are kept.
    for (auto it = std::move(listing); it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (has_extension(it->path().filename().native(), extension)) f(*it);
    }
}

std::vector<ListedEntry> collect_entries(fs::directory_iterator listing, std::string_view extension) {
    std::vector<ListedEntry> out;
    each_with_extension(std::move(listing), extension, [&](const fs::directory_entry& entry) {
        // A fresh code for each entry, so one file that vanished after being listed is skipped
        // without ending the walk.
        std::error_code ec;
        auto time = entry.last_write_time(ec);
        if (!ec) out.emplace_back(entry.path(), time);
    });
    return out;
}

std::optional<fs::directory_iterator> open_listing(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    return it;
}

}  // namespace

bool has_extension(std::string_view name, std::string_view extension) {
    // "agent.log" has the extension "log", "agent.log.1" has "1", and ".log" has none.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == extension;
}

std::vector<ListedEntry> collect_dump_entries(fs::directory_iterator listing) {
    return collect_entries(std::move(listing), "dmp");
}

std::vector<ListedEntry> collect_log_entries(fs::directory_iterator listing) {
    return collect_entries(std::move(listing), "log");
}

fs::path dumps_dir() {
    const fs::path dir = cache::resolve_data_dir() / kDumpsFolderName;
    std::error_code ec;
    // Only the parents are made with default permissions. The last folder is left to mkdir so that
    // it starts out with mode 0700; if it exists already, mkdir fails and its mode is unchanged.
    fs::create_directories(dir.parent_path(), ec);
    (void)::mkdir(dir.c_str(), 0700);
    return dir;
}

std::vector<fs::path> pending_dumps() {
    auto listing = open_listing(dumps_dir());
    if (!listing) return {};
    auto entries = collect_dump_entries(std::move(*listing));
    // Compares the times stored during the listing, so a file changing now cannot upset the sort.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListedEntry& a, const ListedEntry& b) { return a.second < b.second; });
    std::vector<fs::path> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(std::move(e.first));
    return out;
}

std::optional<fs::path> newest_log_file() {
    auto listing = open_listing(cache::resolve_data_dir() / kLogsFolderName);
    if (!listing) return std::nullopt;
    auto entries = collect_log_entries(std::move(*listing));
    if (entries.empty()) return std::nullopt;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ListedEntry& a, const ListedEntry& b) { return a.second > b.second; });
    return entries.front().first;
}

void prune_old_dumps(const base::Clock& clock) {
    // File times use their own clock, so the present is converted before the two are compared.
    const auto now = std::chrono::file_clock::from_sys(clock.now());
    for (const auto& dump : pending_dumps()) {
        std::error_code ec;
        const auto written = fs::last_write_time(dump, ec);
        if (ec || written > now) continue;
        if (now - written > kMaxDumpAge) remove_file_quietly(dump);
    }
    // Listed again so that dumps removed for their age do not count towards the limit.
    const auto left = pending_dumps();
    if (left.size() <= kKeptDumps) return;
    // The list is oldest first, so deletion starts at the front: with 12 left, indexes 0 and 1 go
    // and ten stay. Adding on the left avoids an unsigned subtraction that could wrap.
    for (std::size_t i = 0; i + kKeptDumps < left.size(); ++i) remove_file_quietly(left[i]);
}

std::vector<fs::path> report_files() {
    std::vector<fs::path> out;
    const fs::path data = cache::resolve_data_dir();
    if (auto listing = open_listing(data / kLogsFolderName))
        each_with_extension(std::move(*listing), "log",
                            [&](const fs::directory_entry& entry) { out.push_back(entry.path()); });
    const fs::path registry = data / kRegistryFileName;
    struct stat st {};
    // Any stat failure leaves the registry out, so a report without one still goes ahead.
    if (::stat(registry.c_str(), &st) == 0) out.push_back(registry);
    return out;
}

void remove_file_quietly(const fs::path& path) {
    (void)::unlink(path.c_str());
}

}  // namespace kestro_vadu::support_report

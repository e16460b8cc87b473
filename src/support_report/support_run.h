#pragma once
// What support reports and crash-dump uploads share: an HTTP client of
// their own, one sign-in with the support account, a chain of four folders
// under the account's root folder (created anew at every run, never looked
// up), a private temporary folder for the compressed copies, and the
// compress-upload-delete step of one file.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "support_report/support_client.h"

namespace kestro_vadu::support_report {

// The log target of report and crash-dump runs.
inline constexpr std::string_view kRunLogTarget = "kestro_vadu_lib::support_report";

// Level 3 of every chain.
inline constexpr const char* kProductFolderName = "kestro-edit";

// The local time in the pattern of a run's folder name, "%d_%m_%Y-%H_%M_%S".
std::string run_time_text(const base::Clock& clock);

// A signed-in run whose four folders exist on the server.
struct SupportRun {
    SupportClient client;
    std::string token;      // never logged or stored
    std::string folder_id;  // level 4: where the files go
    std::string path;       // the four names joined by "/", the root left out
};

// Builds the client (errors "HTTP client error: {}"), signs in, reads the
// root folder and creates levels 1 to 3 (`platform`, `user`, kestro-edit),
// then level 4, named `run_prefix` followed by the local time read at that
// moment. Every failure ends the run with the client's or the reader's text.
base::Result<SupportRun> start_support_run(const SupportAccount& account, std::chrono::seconds timeout,
                                           std::string_view platform, std::string_view user,
                                           std::string_view run_prefix, const base::Clock& clock,
                                           std::stop_token stop = {});

// The run's temporary folder `name` in the agent's private temporary folder
// (platform::private_temp_dir), created when missing; an existing one keeps what it holds. Error: "Cannot
// create temp dir: {}".
base::Result<std::filesystem::path> make_run_temp_dir(std::string_view name);

// Removes the folder when it is empty; anything else is ignored.
void remove_dir_if_empty(const std::filesystem::path& dir);

// One file sent as "{name}.gz" through the temporary folder.
struct SentFile {
    std::string name;             // the file's own name
    std::string compressed_name;  // "{name}.gz"
    base::Result<void> compressed;
    base::Result<void> uploaded;  // set only when compressed
};

// Compresses the file into the temporary folder, uploads the copy into the
// run's folder and deletes the copy (after a failed upload too; a failed
// compression leaves its partial copy). None when the path has no name that
// is valid text: such a file is skipped.
std::optional<SentFile> send_compressed(const SupportRun& run, const std::filesystem::path& file,
                                        const std::filesystem::path& temp_dir);

// send_compressed, with the outcome logged under the run's area tag
// ("[REPORT]", "[CRASH]"): Warn "{tag} Compression failed for {name}: {}",
// Info "{tag} Uploaded {name}.gz" or Warn "{tag} Upload failed for
// {name}.gz: {}". True when the server took the file.
bool send_and_log(const SupportRun& run, const std::filesystem::path& file, const std::filesystem::path& temp_dir,
                  std::string_view tag);

}  // namespace kestro_vadu::support_report

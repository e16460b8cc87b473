#pragma once
// What the agent does with one save of a file being edited: hash it, skip
// it when nothing changed since the last sync, hold it back while the
// server cannot be reached, refuse to overwrite a server version changed by
// somebody else, upload it, and record the new baseline. Every outcome
// reaches the front end as an event.

#include <filesystem>

#include "base/clock.h"
#include "watcher/file_watcher.h"

namespace kestro_vadu::editor {

// One save; runs in its own task, started by the save watcher, which counts
// it as under way meanwhile. A conflict found raises `conflict_pending`;
// only a save that reaches the server lowers it again: a conflict that
// waits for the user stays waiting through saves that are skipped, queued
// or refused.
void on_file_saved(const watcher::WatchContext& context, const std::filesystem::path& path,
                   const base::Clock& clock = base::system_clock());

// `on_file_saved` in the form the save watcher takes.
watcher::SaveHandler save_handler();

}  // namespace kestro_vadu::editor

#pragma once
// The working copy that an end left under a document still open in its
// application (Finish, a sign-out): the application may save it again, and
// that save would reach nobody while the file sits unlocked on the server.
// A light watch on the copy notices such a save and tells the user at once;
// the toast's action opens the file again, and that start sends the save
// with the usual check against the server's version.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "editor/session.h"

namespace kestro_vadu::agent {
class Application;
}

namespace kestro_vadu::editor {

struct KeptCopy {
    std::string platform_host;
    std::string platform_url;
    std::string file_id;
    std::string file_name;
    std::string folder_id;
    std::filesystem::path local_path;
};

KeptCopy kept_copy_of(const ActiveSession& session);

// The running agent's watches of kept copies, by session key: the value of
// `AppState::kept_copy_watches`.
struct KeptCopyWatch;
struct KeptCopyWatches {
    base::Guarded<std::map<std::string, std::shared_ptr<KeptCopyWatch>>> by_key;
};

// Starts the watch of the copy, in place of one the file already had. It
// lasts until a session of the file starts or the agent stops.
void watch_kept_copy(agent::Application& app, KeptCopy copy, const SessionHooks& hooks);

// A session of the file opens: the watch ends and its toast goes. The copy
// it watched, for an opening that fails to watch it again; none when the
// file had no watch.
std::optional<KeptCopy> end_kept_copy_watch(agent::Application& app, std::string_view platform_host,
                                            std::string_view file_id);

}  // namespace kestro_vadu::editor

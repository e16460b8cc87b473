// The default application through GIO: the file's content type from its
// name, the type's default application entry, and a launch through the
// entry that hands back the started process itself.

#include "platform/default_app.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kestro_vadu::platform {
namespace {

struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

// Gives back one reference, so a GRef may only take a pointer whose reference the caller owns;
// wrapping a borrowed one would release it twice.
template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using GRef = std::unique_ptr<T, Unref<T>>;

// Consumes the error: the message is copied before the error is freed, and the caller must not
// touch err afterwards. The fallback covers a call that failed without setting an error.
std::string take_error(GError* err, const char* fallback) {
    std::string text = err != nullptr && err->message != nullptr ? err->message : fallback;
    if (err != nullptr) g_error_free(err);
    return text;
}

// An empty name counts as absent, so the optional never holds an empty string.
std::optional<std::string> text_or_none(const char* s) {
    if (s == nullptr || *s == '\0') return std::nullopt;
    return std::string(s);
}

bool program_exists(const std::string& program) {
    if (program.empty()) return false;
    // A slash makes it a path, checked directly; a bare name such as "gedit" is searched for on
    // PATH.
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    GText found(g_find_program_in_path(program.c_str()));
    return found != nullptr;
}

struct Lookup {
    std::string content_type;
    GRef<GAppInfo> app;
};

base::Result<Lookup> lookup(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    // Only the name is examined, no content is passed, so the file need not exist or be readable:
    // "notes.txt" gives text/plain. FALSE also admits applications that take paths but not URIs.
    GText type(g_content_type_guess(name.c_str(), nullptr, 0, nullptr));
    Lookup out;
    out.content_type = type ? type.get() : "";
    out.app.reset(g_app_info_get_default_for_type(out.content_type.c_str(), FALSE));
    if (!out.app) return base::Error("no default application for " + out.content_type);
    return out;
}

// With G_SPAWN_DO_NOT_REAP_CHILD the child stays ours until it is waited
// for; without a wait every edited file would leave a zombie behind.
void reap_when_it_ends(GPid pid) {
    // The wait blocks until the application ends, which may take hours, so it has a detached
    // thread and the launch returns at once. A wait interrupted by a signal is repeated; any other
    // error ends the thread.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

class GioDefaultApps final : public DefaultApps {
public:
    base::Result<DefaultApp> default_app(const std::filesystem::path& file) override {
        auto found = lookup(file);
        if (!found) return std::move(found).error();
        DefaultApp app;
        app.content_type = found->content_type;
        // An entry without an executable yields an empty string, which program_exists then reports
        // as not found.
        app.executable = g_app_info_get_executable(found->app.get()) ? g_app_info_get_executable(found->app.get()) : "";
        app.executable_exists = program_exists(app.executable);
        app.display_name = text_or_none(g_app_info_get_display_name(found->app.get()));
        return app;
    }

    base::Result<LaunchedApp> launch_default(const std::filesystem::path& file) override {
        auto found = lookup(file);
        if (!found) return std::move(found).error();
        GAppInfo* info = found->app.get();
        LaunchedApp out;
        out.display_name = text_or_none(g_app_info_get_display_name(info));
        out.executable = g_app_info_get_executable(info) ? g_app_info_get_executable(info) : "";

        GRef<GFile> gfile(g_file_new_for_path(file.c_str()));
        GText uri(g_file_get_uri(gfile.get()));
        // A one-element list on the stack that borrows the text of uri, so uri has to outlive the
        // launch call and the list itself must not be freed.
        GList uris{uri.get(), nullptr, nullptr};
        GRef<GAppLaunchContext> ctx(g_app_launch_context_new());
        GError* err = nullptr;
        // Only a desktop entry offers the launch that reports its process; other kinds take the
        // plain launch below and leave pid empty.
        if (G_IS_DESKTOP_APP_INFO(info)) {
            GPid pid = 0;
            // The plus turns the lambda into an ordinary function pointer for the C interface. It
            // can capture nothing, so the process id travels through the data pointer into the
            // local pid.
            const auto on_pid = +[](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; };
            const gboolean ok = g_desktop_app_info_launch_uris_as_manager(
                G_DESKTOP_APP_INFO(info), &uris, ctx.get(),
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, on_pid,
                &pid, &err);
            if (!ok) return base::Error(take_error(err, "the application could not be started"));
            // Still 0 when the launch succeeded without reporting a process: then there is nothing
            // to wait for and the result carries no pid.
            if (pid > 0) {
                reap_when_it_ends(pid);
                out.pid = static_cast<std::uint32_t>(pid);
            }
            return out;
        }
        if (!g_app_info_launch_uris(info, &uris, ctx.get(), &err))
            return base::Error(take_error(err, "the application could not be started"));
        return out;
    }

    base::Result<void> open(const std::filesystem::path& file) override {
        GRef<GFile> gfile(g_file_new_for_path(file.c_str()));
        GText uri(g_file_get_uri(gfile.get()));
        GError* err = nullptr;
        // GIO picks the application from the URI itself, so lookup is bypassed and a failure
        // carries GIO's own message rather than the one naming the content type.
        if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &err))
            return base::Error(take_error(err, "the file could not be opened"));
        return {};
    }
};

}  // namespace

std::shared_ptr<DefaultApps> make_system_default_apps() {
    return std::make_shared<GioDefaultApps>();
}

}  // namespace kestro_vadu::platform

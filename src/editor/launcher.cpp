/*
 * Starts the desktop application for a file, or shows the chooser, and reduces what comes back to
 * a display name and a process id. Calls to the default-application facility go through one
 * process-wide slot behind a mutex, filled on first use and replaceable. A failed launch is logged
 * with its technical reason, while the caller gets a translated text. The name helpers clean what
 * a program calls itself, and a file's extension decides how long a caller should wait for the
 * application to take it.
 */
#include "editor/launcher.h"

#include <array>
#include <mutex>

#include "agent/application.h"
#include "base/log.h"
#include "base/text.h"
#include "editor/log_targets.h"
#include "i18n/i18n.h"
#include "platform/holders.h"
#include "shell/shell.h"

namespace kestro_vadu::editor {

namespace {

std::mutex& apps_mutex() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<platform::DefaultApps>& apps_slot() {
    static std::shared_ptr<platform::DefaultApps> apps;
    return apps;
}

// The text after the last dot of the file name; none for a name without a
// dot or with nothing after it, or one that is not UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // Only the last dot counts, and a leading one counts too: "report.tar.gz" gives "gz",
    // ".profile" gives "profile", and "notes." gives none because its dot at index 5 is the last
    // of 6 characters.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!base::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

// Entries have to be lower case and without a dot, as `os_lock_deadline` lowers only the file's
// extension before comparing.
constexpr std::array<std::string_view, 33> kOfficeExtensions = {
    "doc",  "docx", "docm", "dot",  "dotx", "dotm", "rtf",  "odt",  "xls",   "xlsx", "xlsm",
    "xlsb", "xlt",  "xltx", "xltm", "csv",  "ods",  "ppt",  "pptx", "pptm",  "pot",  "potx",
    "potm", "pps",  "ppsx", "ppsm", "odp",  "vsd",  "vsdx", "pub",  "accdb", "mdb",  "one",
};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::shared_ptr<platform::DefaultApps> set_default_apps(std::shared_ptr<platform::DefaultApps> apps) {
    std::lock_guard lk(apps_mutex());
    // The move leaves the slot empty. Passing null therefore makes the next `default_apps` build
    // the system facility again, and null comes back when none was in place yet.
    auto previous = std::move(apps_slot());
    apps_slot() = std::move(apps);
    return previous;
}

std::shared_ptr<platform::DefaultApps> default_apps() {
    std::lock_guard lk(apps_mutex());
    // Built under the mutex so that two first callers share one facility. The returned shared
    // pointer keeps it alive for the caller even if another is put in its place meanwhile.
    if (!apps_slot()) apps_slot() = platform::make_system_default_apps();
    return apps_slot();
}

bool default_handler_for(const std::filesystem::path& path) {
    const auto ext = extension_of(path);
    if (!ext) return false;
    auto handler = default_apps()->default_app(path);
    if (!handler) {
        base::log::debug(kSessionTarget, "[SESSION] No default handler for .{} ({})", *ext, handler.error().text);
        return false;
    }
    base::log::debug(kSessionTarget, "[SESSION] Default handler for .{}: {} (exists: {})", *ext, handler->executable,
                     handler->executable_exists);
    return handler->executable_exists;
}

base::Result<OpenedApp> open_with_default_app(const std::filesystem::path& path) {
    auto launched = default_apps()->launch_default(path);
    if (!launched) {
        base::log::debug(kSessionTarget, "[SESSION] Launch failed for {}: {}", path.string(), launched.error().text);
        return base::Error(std::string(i18n::t("err.open_failed")));
    }
    OpenedApp out;
    out.editor_pid = launched->pid;
    if (!launched->pid) base::log::debug(kSessionTarget, "[SESSION] The launch gave no process id");
    out.app_name = app_display_name(launched->display_name, launched->executable);
    // An empty name becomes no name, so that callers need to test only the optional.
    if (out.app_name->empty()) out.app_name.reset();
    base::log::debug(kSessionTarget, "[SESSION] Process: {} → {}", launched->executable, out.app_name.value_or(""));
    return out;
}

base::Result<OpenedApp> open_with_picker(agent::Application& app, const std::filesystem::path& path) {
    shell::Shell* sh = app.shell();
    if (sh == nullptr) return base::Error(i18n::tf("err.open_picker_failed", "no desktop shell"));
    if (auto shown = sh->choose_application(path); !shown)
        return base::Error(i18n::tf("err.open_picker_failed", shown.error().text));
    base::log::debug(kSessionTarget,
                     "[SESSION] Showed the application chooser for {} — no process to follow; close-detector will "
                     "use file-lock probing",
                     path.string());
    return OpenedApp{};
}

std::string exe_display_name(std::string_view executable) {
    const auto slash = executable.rfind('/');
    // "/opt/tool.EXE.exe" comes out as "tool", but "/opt/tool.exe.EXE" as "tool.exe": the
    // lower-case loop has already finished when the upper-case suffix goes.
    std::string_view name = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
    while (ends_with(name, ".exe")) name.remove_suffix(4);
    while (ends_with(name, ".EXE")) name.remove_suffix(4);
    return std::string(name);
}

std::string app_display_name(const std::optional<std::string>& entry_name, std::string_view executable) {
    if (entry_name) {
        // Trimmed after the control characters are gone, or blanks next to one would stay. A name
        // with nothing left falls through to the program's own.
        std::string name(base::trim(strip_control_chars(*entry_name)));
        if (!name.empty()) return name;
    }
    return strip_control_chars(exe_display_name(executable));
}

std::string strip_control_chars(std::string_view text) {
    return platform::clean_application_name(text);
}

std::chrono::seconds os_lock_deadline(const std::filesystem::path& path) {
    const auto ext = extension_of(path);
    if (!ext) return std::chrono::seconds(5);
    // "Report.DOCX" is compared as "docx" and gets 25 s; "Report.docx.bak" counts as "bak" and
    // gets 5 s.
    const std::string lower = base::ascii_lower(*ext);
    for (auto office : kOfficeExtensions)
        if (lower == office) return std::chrono::seconds(25);
    return std::chrono::seconds(5);
}

void reopen_in_default_app(const std::filesystem::path& path) {
    if (auto r = default_apps()->open(path); !r)
        base::log::debug(kSessionTarget, "[SESSION] Could not re-open {}: {}", path.string(), r.error().text);
}

}  // namespace kestro_vadu::editor

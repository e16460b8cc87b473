#include "app/desktop_entry.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "cache/local_files.h"
#include "platform/known_folders.h"

namespace kestro_vadu::app {

namespace {

// The Exec key's program argument. Debian's xdg-open runs the Exec line
// itself and keeps the quotes of a quoted program, which then cannot be
// found: quote only a path holding a character that the format reserves.
// Quoted: `"`, `` ` ``, `$` and `\` escaped inside double quotes. In both
// forms "%" is doubled, and the backslashes are escaped once more for the
// string value of the key file.
std::string exec_program_arg(const std::string& path) {
    const bool needs_quotes = path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string arg;
    if (needs_quotes) arg += '"';
    for (char c : path) {
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        if (c == '%') arg += '%';
        arg += c;
    }
    if (needs_quotes) arg += '"';
    std::string out;
    for (char c : arg) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

base::Result<std::string> desktop_entry_text(const std::filesystem::path& exe) {
    const std::string path = exe.string();
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return base::Error("the program path holds a control character");
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Kestro Vadu\n"
        "Exec={} %u\n"
        "Terminal=false\n"
        "MimeType=x-scheme-handler/lmedit;\n",
        exec_program_arg(path));
}

void create_aumid_shortcut(std::optional<std::filesystem::path> folder, std::optional<std::filesystem::path> exe) {
    constexpr auto target = base::log::kCoreTarget;
    if (!exe) {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            base::log::warn(target, "create_aumid_shortcut: current_exe failed: {}", ec.message());
            return;
        }
        exe = std::move(p);
    }
    auto text = desktop_entry_text(*exe);
    if (!text) {
        base::log::warn(target, "create_aumid_shortcut: current_exe failed: {}", text.error().text);
        return;
    }
    if (!folder) folder = platform::applications_folder();
    if (!folder) {
        base::log::warn(target, "create_aumid_shortcut: could not determine the applications folder");
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) {
        base::log::warn(target, "create_aumid_shortcut: creating {} failed: {}", folder->string(), ec.message());
        return;
    }
    const auto file = *folder / kDesktopEntryName;
    auto temp = file;
    temp += ".tmp";
    if (auto r = cache::write_file_atomically(file, *text, temp); !r) {
        base::log::warn(target, "create_aumid_shortcut: writing the launcher entry failed: {}", r.error().text);
        return;
    }
    base::log::info(target, "create_aumid_shortcut: shortcut written to {}", file.string());
}

}  // namespace kestro_vadu::app

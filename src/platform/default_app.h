#pragma once
// The desktop's default application for a file: which one the user chose
// for the file's type, launching it with the file so that its process can be
// followed, and opening a file again in whatever handles it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace kestro_vadu::platform {

// The application registered as the default for a file's type.
struct DefaultApp {
    std::string content_type;                 // the type the file was taken for ("text/plain")
    std::string executable;                   // the program as the application's entry names it
    bool executable_exists = false;           // the program can be found (on PATH or at its path)
    std::optional<std::string> display_name;  // the entry's own name ("Text Editor")
};

// What a launch learned about the started application.
struct LaunchedApp {
    std::optional<std::string> display_name;  // the entry's own name
    std::string executable;                   // the program as the entry names it
    // The started process itself (not a launcher in between), reaped by the
    // facility once it ends; none when the launch gave no process.
    std::optional<std::uint32_t> pid;
};

class DefaultApps {
public:
    virtual ~DefaultApps() = default;

    // The default application of the file's type. Errors name the type that
    // has no default application.
    virtual base::Result<DefaultApp> default_app(const std::filesystem::path& file) = 0;

    // Starts the default application of the file's type with the file.
    virtual base::Result<LaunchedApp> launch_default(const std::filesystem::path& file) = 0;

    // Opens the file with its default application and follows nothing; an
    // application that already has the file usually brings it to the front.
    virtual base::Result<void> open(const std::filesystem::path& file) = 0;
};

// The desktop's associations (shared MIME info and the user's and system's
// application entries).
std::shared_ptr<DefaultApps> make_system_default_apps();

}  // namespace kestro_vadu::platform

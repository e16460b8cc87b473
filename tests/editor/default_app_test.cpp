// The desktop's default application through GIO, on a throwaway home: an
// application entry made the default for text files, launched so that the
// started process itself comes back (and is reaped), and named by its entry.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "editor/launcher.h"
#include "platform/default_app.h"
#include "support/temp_dir.h"
#include "support/eventually.h"

namespace kestro_vadu::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (!fs::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A home with a small program as the default application of text files and
// an entry whose program is missing for CSV files.
struct Desktop {
    Desktop() {
        program_ = home_.root() / "probe-editor";
        std::ofstream(program_) << "#!/bin/sh\n"
                                   "env > \"$1.env\"\n"
                                   "echo $$ > \"$1.pid\"\n"
                                   "exec sleep 30\n";
        ::chmod(program_.c_str(), 0755);
        entry("kv-probe.desktop", "Probe Editor", program_.string() + " %f");
        entry("kv-gone.desktop", "Gone Editor", (home_.root() / "missing-program").string() + " %f");
        std::ofstream(home_.root() / "config" / "mimeapps.list")
            << "[Default Applications]\ntext/plain=kv-probe.desktop\ntext/csv=kv-gone.desktop\n";
        file_ = home_.root() / "work" / "notes.txt";
        write_file(file_, "hello");
    }
    void entry(const std::string& name, const std::string& title, const std::string& exec) {
        const fs::path apps = home_.data_home() / "applications";
        fs::create_directories(apps);
        fs::create_directories(home_.root() / "config");
        std::ofstream(apps / name) << "[Desktop Entry]\nType=Application\nName=" << title << "\nExec=" << exec
                                   << "\nMimeType=text/plain;text/csv;\n";
    }

    TempHome home_;
    fs::path program_, file_;
};

// GIO reads the application entries once per process: one home serves the
// whole suite.
class DesktopDefaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() { desktop_ = new Desktop(); }
    static void TearDownTestSuite() {
        delete desktop_;
        desktop_ = nullptr;
    }
    DesktopDefaults() : home_(desktop_->home_), program_(desktop_->program_), file_(desktop_->file_) {}

    static Desktop* desktop_;
    TempHome& home_;
    const fs::path program_, file_;
};
Desktop* DesktopDefaults::desktop_ = nullptr;

TEST_F(DesktopDefaults, the_default_for_the_type_is_found_named_and_launched_with_its_own_pid) {
    auto apps = platform::make_system_default_apps();
    auto found = apps->default_app(file_);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(found->content_type, "text/plain");
    EXPECT_EQ(found->executable, program_.string());
    EXPECT_TRUE(found->executable_exists);
    EXPECT_EQ(found->display_name, "Probe Editor");

    auto launched = apps->launch_default(file_);
    ASSERT_TRUE(launched) << launched.error().text;
    ASSERT_TRUE(launched->pid);
    ASSERT_TRUE(eventually([&] { return fs::exists(file_.string() + ".pid"); }, 5s));
    const std::string pid_text = read_file(file_.string() + ".pid");
    EXPECT_EQ(std::stoul(pid_text), *launched->pid) << "the editor itself, not a launcher between";
    // What the holders probe names a process by.
    EXPECT_NE(read_file(file_.string() + ".env").find("GIO_LAUNCHED_DESKTOP_FILE="), std::string::npos);

    ::kill(static_cast<pid_t>(*launched->pid), SIGTERM);
    EXPECT_TRUE(gone(static_cast<pid_t>(*launched->pid))) << "an ended editor is reaped, not left a zombie";
}

TEST_F(DesktopDefaults, the_session_launcher_names_the_application_by_its_entry_and_skips_a_missing_program) {
    editor::set_default_apps(platform::make_system_default_apps());
    EXPECT_TRUE(editor::default_handler_for(file_));
    const fs::path csv = home_.root() / "work" / "table.csv";
    write_file(csv, "a,b");
    // An entry whose program is gone is never the one that opens the file.
    auto csv_app = editor::default_apps()->default_app(csv);
    if (csv_app) {
        EXPECT_NE(csv_app->executable, (home_.root() / "missing-program").string());
        EXPECT_EQ(editor::default_handler_for(csv), csv_app->executable_exists);
    } else {
        EXPECT_FALSE(editor::default_handler_for(csv));
    }
    EXPECT_FALSE(editor::default_handler_for(home_.root() / "work" / "README")) << "no extension, no type";

    auto opened = editor::open_with_default_app(file_);
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->app_name, "Probe Editor");
    ASSERT_TRUE(opened->editor_pid);
    ::kill(static_cast<pid_t>(*opened->editor_pid), SIGTERM);
    EXPECT_TRUE(gone(static_cast<pid_t>(*opened->editor_pid)));
}

}  // namespace
}  // namespace kestro_vadu::testing

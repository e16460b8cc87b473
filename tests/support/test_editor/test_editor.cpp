// A small editor for the end-to-end tests, registered as a file type's
// default application. It behaves the way the agent meets real editors: a
// window titled with the file's name, the file held open with an fcntl
// write lock, saves in place or by writing a new file and renaming it over
// the old one, and an exit on request. With --owner-file it also marks the
// open document as office suites do, with ".~lock.NAME#" beside it, and can
// close the document while it goes on running, as an office does that keeps
// serving other documents or shows its start screen. With --no-hold it
// keeps no descriptor on the file between commands and titles its window
// with its own name alone, as an editor that loads a file into a tab does:
// then only its process running tells that the document is open.
//
//   kv-test-editor [--owner-file] [--no-hold] FILE
//
// It is driven through a FIFO "<control dir>/<file name>.ctl", the control
// dir being $KV_TEST_EDITOR_DIR. One command per line:
//   in-place TEXT     rewrite the file through the held descriptor
//   keep-times TEXT   the same, then put the modification time back as it was
//   mapped OFFSET TEXT  store TEXT at OFFSET through a shared mapping of the
//                     held file (made at its first use and kept): no change
//                     notice, and no time moves once the page was written
//   by-rename TEXT    write "<file>.kv-save~", rename it over the file, hold the new one
//   copy-from PATH    rewrite the file in place with the bytes of PATH
//   patch LIST        write in place, through the held descriptor, the bytes
//                     of each file LIST names on a line "OFFSET PATH" at that
//                     offset, in order, then flush once: a few records of a
//                     large file rewritten
//   backup MS TEXT    rename the file to "<file>~", wait MS milliseconds with
//                     no file under the name, then write a new one and hold it
//   close             let go of the file, remove the owner file, and keep
//                     running with a window that no longer names the file
//   backup-save MS TEXT  rename the file to "<file>~" (a backup), wait MS
//                     milliseconds, then write TEXT as a new file and hold it
//   quit              let go of the file and exit
// After each command it appends "done N" (N counting from 1) or "failed N: why"
// to "<control dir>/<file name>.log"; at start it writes "ready PID".

#include <fcntl.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string g_path;
std::string g_status;
std::string g_owner;  // the owner file, when the editor writes one
GtkWidget* g_window = nullptr;
int g_fd = -1;
bool g_hold = true;     // keeps the file open and locked between commands
char* g_map = nullptr;  // the held file mapped shared, once a store needed it
std::size_t g_map_size = 0;

void status(const std::string& line) {
    std::ofstream out(g_status, std::ios::app);
    out << line << "\n";
}

bool lock_whole(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return ::fcntl(fd, F_SETLK, &fl) == 0;
}

void unmap() {
    if (g_map) ::munmap(g_map, g_map_size);
    g_map = nullptr;
    g_map_size = 0;
}

bool hold(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    if (!g_hold) {
        ::close(fd);
        return true;
    }
    if (!lock_whole(fd)) {
        ::close(fd);
        return false;
    }
    unmap();
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
    return true;
}

bool write_at(int fd, const std::string& data, off_t at) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::pwrite(fd, data.data() + off, data.size() - off, at + static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::string& data) {
    return ::ftruncate(fd, 0) == 0 && write_at(fd, data, 0) && ::fsync(fd) == 0;
}

// Rewrites the file in place: through the held descriptor, or one opened
// for the write alone.
bool rewrite(const std::string& data) {
    if (g_hold) return write_all(g_fd, data);
    const int fd = ::open(g_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write_all(fd, data);
    ::close(fd);
    return ok;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void let_go() {
    unmap();
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    if (!g_owner.empty()) ::unlink(g_owner.c_str());
}

// Sets the window's title on the main thread and waits until it is set.
void retitle(const std::string& title) {
    struct Job {
        std::string title;
        std::promise<void> done;
    } job{title, {}};
    auto done = job.done.get_future();
    g_idle_add(
        +[](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            gtk_window_set_title(GTK_WINDOW(g_window), j->title.c_str());
            j->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
}

std::string run(const std::string& line) {
    const auto space = line.find(' ');
    const std::string cmd = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "in-place") return rewrite(arg) ? "" : std::strerror(errno);
    if (cmd == "copy-from") return rewrite(read_file(arg)) ? "" : std::strerror(errno);
    if (cmd == "patch") {
        std::ifstream list(arg);
        long long at = 0;
        std::string source;
        while (list >> at >> source)
            if (!write_at(g_fd, read_file(source), static_cast<off_t>(at))) return std::strerror(errno);
        return ::fsync(g_fd) == 0 ? "" : std::strerror(errno);
    }
    if (cmd == "keep-times") {
        struct stat st {};
        if (::fstat(g_fd, &st) != 0 || !write_all(g_fd, arg)) return std::strerror(errno);
        const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
        return ::futimens(g_fd, times) == 0 ? "" : std::strerror(errno);
    }
    if (cmd == "mapped") {
        const auto gap = arg.find(' ');
        if (gap == std::string::npos) return "usage: mapped OFFSET TEXT";
        const std::size_t at = std::stoul(arg.substr(0, gap));
        const std::string text = arg.substr(gap + 1);
        if (!g_map) {
            struct stat st {};
            if (::fstat(g_fd, &st) != 0 || st.st_size == 0) return "nothing to map";
            void* p =
                ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, 0);
            if (p == MAP_FAILED) return std::strerror(errno);
            g_map = static_cast<char*>(p);
            g_map_size = static_cast<std::size_t>(st.st_size);
        }
        if (at + text.size() > g_map_size) return "beyond the mapping";
        std::memcpy(g_map + at, text.data(), text.size());
        return "";
    }
    if (cmd == "by-rename") {
        const std::string temp = g_path + ".kv-save~";
        const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return std::strerror(errno);
        const bool ok = write_all(fd, arg);
        ::close(fd);
        if (!ok) return "cannot write the new file";
        if (::rename(temp.c_str(), g_path.c_str()) != 0) return std::strerror(errno);
        return hold(g_path) ? "" : "cannot hold the renamed file";
    }
    if (cmd == "backup") {
        // As editors that keep the previous version do: the old file moves
        // aside first, and the name stays empty until the new one is written.
        const auto gap = arg.find(' ');
        const int ms = std::atoi(arg.substr(0, gap).c_str());
        const std::string text = gap == std::string::npos ? "" : arg.substr(gap + 1);
        if (::rename(g_path.c_str(), (g_path + "~").c_str()) != 0) return std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        const int fd = ::open(g_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return std::strerror(errno);
        const bool ok = write_all(fd, text);
        ::close(fd);
        if (!ok) return "cannot write the new file";
        return hold(g_path) ? "" : "cannot hold the new file";
    }
    if (cmd == "close") {
        let_go();
        retitle("Test Editor");
        return "";
    }
    if (cmd == "backup-save") {
        const auto gap = arg.find(' ');
        if (gap == std::string::npos) return "usage: backup-save MS TEXT";
        if (::rename(g_path.c_str(), (g_path + "~").c_str()) != 0) return std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg.substr(0, gap))));
        const int fd = ::open(g_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return std::strerror(errno);
        const bool ok = write_all(fd, arg.substr(gap + 1));
        ::close(fd);
        if (!ok) return "cannot write the new file";
        return hold(g_path) ? "" : "cannot hold the new file";
    }
    if (cmd == "quit") {
        // Let go of the file now; the exit follows once the answer is written.
        let_go();
        return "";
    }
    return "unknown command " + cmd;
}

void serve(int fd) {
    std::string pending;
    int n = 0;
    char buf[4096];
    while (true) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            const std::string err = run(line);
            ++n;
            status(err.empty() ? "done " + std::to_string(n) : "failed " + std::to_string(n) + ": " + err);
            if (line == "quit") {
                g_idle_add(
                    +[](gpointer) -> gboolean {
                        gtk_main_quit();
                        return G_SOURCE_REMOVE;
                    },
                    nullptr);
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    bool owner_file = false;
    int at = 1;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
        if (std::strcmp(argv[at], "--owner-file") == 0) owner_file = true;
        if (std::strcmp(argv[at], "--no-hold") == 0) g_hold = false;
    }
    if (at >= argc) {
        std::cerr << "usage: kv-test-editor [--owner-file] [--no-hold] FILE\n";
        return 2;
    }
    std::string arg = argv[at];
    if (arg.rfind("file://", 0) == 0) {
        gchar* p = g_filename_from_uri(arg.c_str(), nullptr, nullptr);
        if (p != nullptr) {
            arg = p;
            g_free(p);
        }
    }
    g_path = arg;
    const char* dir = std::getenv("KV_TEST_EDITOR_DIR");
    const std::string control = dir != nullptr ? dir : "/tmp";
    const std::string name = g_path.substr(g_path.rfind('/') + 1);
    g_status = control + "/" + name + ".log";
    const std::string fifo = control + "/" + name + ".ctl";
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        std::cerr << "cannot create " << fifo << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (!hold(g_path)) {
        status(std::string("failed 0: cannot hold the file: ") + std::strerror(errno));
        return 1;
    }
    if (owner_file) {
        // As an office writes it: full name, login, host, time, profile.
        g_owner = g_path.substr(0, g_path.size() - name.size()) + ".~lock." + name + "#";
        const passwd* pw = ::getpwuid(::geteuid());
        utsname host{};
        ::uname(&host);
        std::ofstream(g_owner) << "," << (pw != nullptr ? pw->pw_name : "user") << "," << host.nodename
                               << ",27.12.2026 00:00,file:///test-editor;";
    }

    g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(g_window), (g_hold ? name + " - Test Editor" : std::string("Test Editor")).c_str());
    gtk_window_set_default_size(GTK_WINDOW(g_window), 400, 300);
    gtk_container_add(GTK_CONTAINER(g_window), gtk_label_new(g_path.c_str()));
    g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(g_window);

    // Opened for reading and writing so that a writer closing its end is no
    // end of input, and before "ready" so that a driver's first command finds
    // a reader.
    const int control_fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (control_fd < 0) {
        status(std::string("failed 0: cannot open the control FIFO: ") + std::strerror(errno));
        return 1;
    }
    std::thread(serve, control_fd).detach();
    status("ready " + std::to_string(::getpid()));
    gtk_main();
    let_go();
    ::unlink(fifo.c_str());
    return 0;
}

// What the holder probe reads from /proc about other processes: the open
// flags of a descriptor, the environment and the stat line. Raw bytes never
// crash a reader, and each reader finds what a well-formed text holds
// whatever the process put around it (a command name with spaces and
// parentheses, variables of any content).
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/holders.h"

namespace platform = kestro_vadu::platform;

namespace {

// True when `entry` is one whole NUL-ended entry of the block.
bool is_whole_entry(std::string_view block, std::string_view entry) {
    for (std::size_t at = block.find(entry); at != std::string_view::npos; at = block.find(entry, at + 1))
        if ((at == 0 || block[at - 1] == '\0') &&
            (at + entry.size() == block.size() || block[at + entry.size()] == '\0'))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)platform::fdinfo_open_for_writing(text);
    (void)platform::stat_parent_pid(text);

    // A value found is the rest of one whole entry, and never spans two.
    for (std::string_view name : {"GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID"}) {
        if (auto v = platform::environ_value(text, name)) {
            if (v->find('\0') != std::string::npos) std::abort();
            if (!is_whole_entry(text, std::string(name) + "=" + *v)) std::abort();
        }
    }

    if (size < 4) return 0;
    // A stat line around any command name: the parent is found.
    const std::uint32_t ppid = static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
                               static_cast<std::uint32_t>(data[2]) << 8 | data[3];
    const std::string_view comm = text.substr(4);
    const std::string stat = "4242 (" + std::string(comm) + ") S " + std::to_string(ppid) + " 4242 4242 0 -1 4194560";
    if (platform::stat_parent_pid(stat) != ppid) std::abort();

    // An fdinfo text with those flags: writing follows their access mode.
    char flags[32];
    std::snprintf(flags, sizeof flags, "0%o", static_cast<unsigned>(ppid));
    const std::string fdinfo =
        "pos:\t" + std::to_string(comm.size()) + "\nflags:\t" + flags + "\nmnt_id:\t29\nino:\t1\n";
    const bool writes = (ppid & O_ACCMODE) == O_WRONLY || (ppid & O_ACCMODE) == O_RDWR;
    if (platform::fdinfo_open_for_writing(fdinfo) != writes) std::abort();

    // The environment block's variable is found among others of any content.
    const std::string block =
        std::string(comm) + '\0' + "GIO_LAUNCHED_DESKTOP_FILE=/x/" + std::to_string(ppid) + ".desktop" + '\0';
    const auto found = platform::environ_value(block, "GIO_LAUNCHED_DESKTOP_FILE");
    if (!found) std::abort();
    if (comm.find('\0') == std::string_view::npos && !comm.starts_with("GIO_LAUNCHED_DESKTOP_FILE=") &&
        *found != "/x/" + std::to_string(ppid) + ".desktop")
        std::abort();
    return 0;
}

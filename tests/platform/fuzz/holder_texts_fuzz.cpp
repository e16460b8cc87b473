// The texts the holder probe reads from other processes: /proc/locks lines,
// desktop files named by a launched process's environment, and application
// names. None may crash the probe, and a cleaned name must be safe to log,
// show and send whatever the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/holders.h"

namespace platform = kestro_vadu::platform;

namespace {

bool has_control_characters(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (auto lock = platform::parse_lock_line(text.substr(start, end - start)); lock && lock->pid < -1)
            std::abort();  // pids are positive, or -1 for open-file-description locks
        start = end + 1;
    }

    if (auto name = platform::desktop_entry_name(text); name && name->empty()) std::abort();

    const std::string cleaned = platform::clean_application_name(text);
    if (!kestro_vadu::base::is_valid_utf8(cleaned) || has_control_characters(cleaned)) std::abort();
    if (platform::clean_application_name(cleaned) != cleaned) std::abort();
    return 0;
}

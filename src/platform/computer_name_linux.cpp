#include "platform/computer_name.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "base/text.h"

namespace kestro_vadu::platform {

std::optional<std::string> computer_name() {
    // The variable a Windows session always has; honoured here too so that
    // a user (or a test) can choose the name reports are filed under.
    if (const char* v = std::getenv("COMPUTERNAME")) {
        if (!base::is_valid_utf8(v)) return std::nullopt;
        return std::string(v);
    }
    utsname u{};
    if (::uname(&u) != 0 || u.nodename[0] == '\0' || !base::is_valid_utf8(u.nodename)) return std::nullopt;
    return std::string(u.nodename);
}

}  // namespace kestro_vadu::platform

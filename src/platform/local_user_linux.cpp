/*
 * Asks the system for the effective user's login name and the machine's node name, turning failure
 * into an empty string.
 */
#include "platform/local_user.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kestro_vadu::platform {

std::string login_name() {
    // A process keeps its user: looked up once.
    static const std::string name = [] {
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* found = nullptr;
        // The strings in pw point into buf, so the name is copied out before the lambda returns.
        if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
            return std::string(found->pw_name);
        const char* user = std::getenv("USER");
        return std::string(user ? user : "");
    }();
    return name;
}

std::string host_name() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return u.nodename;
}

}  // namespace kestro_vadu::platform

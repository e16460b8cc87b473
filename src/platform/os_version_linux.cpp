/*
 * Takes the running kernel's release from uname and cuts it down to its leading dotted version.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

#include "base/version.h"

namespace kestro_vadu::platform {

std::optional<std::string> kernel_version_from_release(std::string_view release) {
    std::string v = base::leading_version_text(release);
    while (!v.empty() && v.back() == '.') v.pop_back();
    // Dots alone have been stripped to nothing by now; the second test turns away text such as
    // ".5".
    if (v.empty() || v.front() == '.') return std::nullopt;
    return v;
}

std::optional<std::string> os_version() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::nullopt;
    return kernel_version_from_release(u.release);
}

}  // namespace kestro_vadu::platform

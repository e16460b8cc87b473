// The host of a URL as a browser reads it. What comes out is refused, or a
// host that reads again to itself; an IPv4 address only when the whole host
// is written in the number forms, never when a name merely begins with one.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url_host.h"

namespace {

using kestro_vadu::base::HostKind;

// Characters an address in any of its number forms can be written with,
// once percent-decoded and in lower case.
bool only_number_form_chars(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == 'x' || c == '.'; });
}

bool ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string decoded_lower(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            c = static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        }
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace base = kestro_vadu::base;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The input as a whole URL, of whatever scheme: no crash, and whatever is
    // read reads again to itself.
    if (auto host = base::url_host_of(text)) {
        const bool web = host->kind != HostKind::opaque;
        auto again = base::read_host(host->text, web);
        if (!again || *again != *host) __builtin_trap();
    }

    // The input as the host of a web URL.
    const auto host = base::read_host(text, true);
    if (!host) return 0;
    if (host->kind == HostKind::opaque || host->text.empty()) __builtin_trap();
    auto again = base::url_host_of("http://" + host->text + "/");
    if (!again || *again != *host) __builtin_trap();
    switch (host->kind) {
        case HostKind::ipv4:
            // (Other scripts have digits and dots of their own that map to these.)
            if (ascii(decoded_lower(text)) && !only_number_form_chars(decoded_lower(text))) __builtin_trap();
            break;
        case HostKind::ipv6:
            if (text.front() != '[' || host->text.front() != '[') __builtin_trap();
            break;
        case HostKind::domain:
            // No upper case, nothing a URL would split at.
            if (std::any_of(host->text.begin(), host->text.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || c == '/' || c == ':' || c == '@' || c == '%' ||
                           static_cast<unsigned char>(c) >= 0x80;
                }))
                __builtin_trap();
            break;
        case HostKind::opaque:
            break;
    }
    return 0;
}

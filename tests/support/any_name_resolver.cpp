#include "support/any_name_resolver.h"

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace kestro_vadu::testing {
namespace {

std::atomic<bool> g_answering{false};
std::mutex g_mu;
std::vector<std::string> g_names;

using GetaddrinfoFn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetaddrinfoFn system_getaddrinfo() {
    // RTLD_NEXT finds the definition after this one; a plain lookup could return this very
    // function and recurse.
    static const auto fn = reinterpret_cast<GetaddrinfoFn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return fn;
}

[[gnu::constructor]] void answer_from_the_start_when_asked() {
    const char* asked = std::getenv(kAnswerEveryNameVariable);
    if (asked != nullptr && *asked != '\0') g_answering = true;
}

bool is_numeric(const char* node) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, node, &v4) == 1 || ::inet_pton(AF_INET6, node, &v6) == 1;
}

}  // namespace

AnyNameResolver::AnyNameResolver() {
    std::lock_guard lk(g_mu);
    g_names.clear();
    g_answering = true;
}

AnyNameResolver::~AnyNameResolver() {
    g_answering = false;
}

std::vector<std::string> AnyNameResolver::names() const {
    std::lock_guard lk(g_mu);
    return g_names;
}

}  // namespace kestro_vadu::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using namespace kestro_vadu::testing;
    const GetaddrinfoFn system = system_getaddrinfo();
    if (system == nullptr) return EAI_SYSTEM;
    // A null node or a literal such as "::1" needs no name service, so it passes through
    // unrecorded.
    if (!g_answering || node == nullptr || is_numeric(node)) return system(node, service, hints, res);
    {
        std::lock_guard lk(g_mu);
        g_names.emplace_back(node);
    }
    addrinfo v4 = hints != nullptr ? *hints : addrinfo{};
    // An AF_INET6 hint from the caller would reject the IPv4 literal.
    v4.ai_family = AF_INET;
    v4.ai_flags |= AI_NUMERICHOST;
    return system("127.0.0.1", service, &v4, res);
}

#pragma once
// A name service that answers every name with 127.0.0.1, as a hostile DNS
// server (or a captive portal) would, for the tests of code that must never
// ask for a name. While one lives, every lookup of the process by name
// (getaddrinfo, also from libcurl's resolver threads) gets this answer and is
// recorded; numeric hosts and lookups outside its life go to the system.
//
// The test program must export getaddrinfo so that the libraries' calls
// reach this one: link it with -Wl,--export-dynamic-symbol=getaddrinfo.
// For another program (the real agent), the same answers come from the
// module kv_any_name_resolver preloaded into it (LD_PRELOAD) with
// kAnswerEveryNameVariable set: then from its start, for its whole life.

#include <string>
#include <vector>

namespace kestro_vadu::testing {

inline constexpr const char* kAnswerEveryNameVariable = "KV_TEST_ANSWER_EVERY_NAME";

class AnyNameResolver {
public:
    AnyNameResolver();
    ~AnyNameResolver();
    AnyNameResolver(const AnyNameResolver&) = delete;
    AnyNameResolver& operator=(const AnyNameResolver&) = delete;

    // The names looked up while it lives, in order.
    std::vector<std::string> names() const;
};

}  // namespace kestro_vadu::testing

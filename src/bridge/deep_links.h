#pragma once
// Edit requests that arrive as "lmedit:" URLs: at start-up, from the URL
// listener, or handed over by a second start of the agent. A URL delivered
// again within 10 s is ignored (a browser and the desktop may both pass on
// one click).

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/application.h"
#include "base/clock.h"

namespace kestro_vadu::bridge {

inline constexpr std::string_view kDeepLinkScheme = "lmedit";
inline constexpr std::chrono::seconds kDeepLinkRepeatWindow{10};

// The URLs accepted in the last 10 s, for the whole run; safe to use from
// any thread.
class RecentDeepLinks {
public:
    explicit RecentDeepLinks(const base::Clock& clock = base::system_clock()) : clock_(clock) {}
    // True, and the URL listed from now on, when the URL was not accepted
    // in the last 10 s.
    bool accept(const std::string& url);

private:
    const base::Clock& clock_;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> entries_;
};

struct DeepLinkRequest {
    std::string file_id;
    std::string folder_id;
    std::string platform_url;  // "https://" put in front unless it has http(s)
    std::optional<std::string> nonce;
    bool operator==(const DeepLinkRequest&) const = default;
};

// The request a query names, or, when the file id or the platform is
// missing, the query's names sorted and joined by ", " for the warning.
std::variant<DeepLinkRequest, std::string> deep_link_request(std::string_view query);

// One parsed URL: de-duplication, the parameters, the ping, the panel, then
// the emit-or-defer decision in a task of its own.
void handle_deep_link(agent::Application& app, RecentDeepLinks& recent, const std::string& url);

// URLs from the listener: each is logged in its log form and handled; a list
// holding a text that does not parse is dropped whole.
void on_deep_link_event(agent::Application& app, RecentDeepLinks& recent, const std::vector<std::string>& urls);

// Emits "vadu-request" when the platform has a client and the front end is
// ready; otherwise defers it to the pending queue.
void dispatch_vadu_request(agent::Application& app, const DeepLinkRequest& request,
                           const base::Clock& clock = base::system_clock());

// The URL of a second start whose command line is the program and exactly
// one URL of the scheme; none for any other command line.
std::optional<std::string> second_instance_url(const std::vector<std::string>& args);

}  // namespace kestro_vadu::bridge

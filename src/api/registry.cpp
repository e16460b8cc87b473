/*
 * Finds the API client for a platform URL in the shared registry, and limits how often work named
 * by a key may run. The throttle's table is static, so all callers in the process share it.
 */
#include "api/registry.h"

#include <chrono>
#include <mutex>

#include "secure_storage/platform_key.h"

namespace kestro_vadu::api {

std::optional<ApiClient> platform_client(const Clients& clients, std::string_view platform_url) {
    if (!clients) return std::nullopt;
    std::string key = secure_storage::platform_host_of(platform_url);
    auto map = clients->lock();
    auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    return it->second;
}

bool throttle_allows(std::string_view key, const base::Clock& clock) {
    static std::mutex mu;
    static std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_allowed;
    std::lock_guard lk(mu);
    auto now = clock.steady_now();
    auto it = last_allowed.find(key);
    // The cast truncates: 299.9 s counts as 299 and is refused. A refusal leaves the stored time
    // alone, so repeated calls cannot extend the wait.
    if (it != last_allowed.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < std::chrono::seconds(300))
        return false;
    last_allowed[std::string(key)] = now;
    return true;
}

}  // namespace kestro_vadu::api

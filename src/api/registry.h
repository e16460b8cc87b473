#pragma once
// Lookups in the application state's client registry (platform host ->
// `ApiClient`) and the keyed five-minute throttle of account probes.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "base/guarded.h"

namespace kestro_vadu::api {

using ClientRegistry = base::Guarded<std::map<std::string, ApiClient>>;
using Clients = std::shared_ptr<ClientRegistry>;

// A copy of the client registered under the URL's platform key; the
// registry is locked for the lookup only.
std::optional<ApiClient> platform_client(const Clients& clients, std::string_view platform_url);

// True at most once per key in any 300 s: the first call for a key, then
// the first call 300 whole seconds or more after the last allowed one.
bool throttle_allows(std::string_view key, const base::Clock& clock = base::system_clock());

}  // namespace kestro_vadu::api

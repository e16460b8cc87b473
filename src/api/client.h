#pragma once
// Placeholder until the per-server API client lands: the application state
// already names the type.

namespace kestro_vadu::api {

class ApiClient {};

}  // namespace kestro_vadu::api

#pragma once
// The application context is built on a thread of its own with an 8 MiB
// stack (the asset table and the permission catalogue are large values),
// and the starting thread waits for it.

#include <cstddef>
#include <functional>

#include "app/app_context.h"
#include "base/result.h"

namespace kestro_vadu::app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `build` on the builder thread and joins it. The error texts are the
// line start-up writes before it ends with exit code 101: "unable to create
// thread with 8MiB stack: {}" when the thread cannot start, and a line
// saying that building the context failed when `build` throws.
base::Result<agent::AppContext> build_context_on_thread(std::function<agent::AppContext()> build);

}  // namespace kestro_vadu::app

#pragma once
// Program entry and start-up: data folder, logging, launcher entry, shared
// state, the application context on its own thread, then the shell and its
// event loop.

#include <functional>
#include <memory>

#include "app/app_context.h"
#include "app/setup.h"
#include "base/clock.h"
#include "base/result.h"
#include "shell/shell.h"

namespace kestro_vadu::app {

// What start-up is given: how to build the shell and where the embedded
// assets come from (both from the desktop shell in the program; tests put
// fakes in), and the parts a test may replace.
struct StartupOptions {
    std::function<base::Result<std::unique_ptr<shell::Shell>>(shell::ShellOptions)> make_shell;
    std::function<std::shared_ptr<const agent::AssetSet>()> assets;
    // Builds the context on the builder thread; default: build_app_context
    // with the assets and the implementation's settings.
    std::function<agent::AppContext(std::shared_ptr<const agent::AssetSet>, const agent::AgentConfig&)> build_context;
    std::function<SetupServices()> services = default_setup_services;
    const base::Clock* clock = &base::system_clock();
};

// The start-up sequence; returns the process's exit code: the code the
// application exits with, 0 when the command line went to the running
// instance, 101 when the configuration or the shell cannot be built.
int run(int argc, char** argv, StartupOptions options);

}  // namespace kestro_vadu::app

#include "app/startup.h"

#include <iostream>
#include <string>
#include <vector>

#include "agent/agent_config.h"
#include "agent/flags.h"
#include "app/agent_config_files.h"
#include "app/app_state.h"
#include "app/context_thread.h"
#include "app/desktop_entry.h"
#include "app/dispatcher.h"
#include "app/shell_application.h"
#include "app/window_events.h"
#include "base/log.h"
#include "bridge/deep_links.h"
#include "cache/data_dir.h"
#include "platform/constants.h"

namespace kestro_vadu::app {

int run(int argc, char** argv, StartupOptions options) {
    const base::Clock& clock = *options.clock;

    // The process-level application identifier of the original platform has
    // no equivalent here: the launcher entry's file name names the program
    // for the desktop.

    // Nothing goes into a data folder that is not the user's alone: its owner
    // could read the user's files there and replace the working copies and
    // the registry the agent trusts. The log lives there too, so this is
    // said on the error stream only.
    const auto data = cache::data_dir();
    if (!data) {
        base::log::error(base::log::kCoreTarget, "[STARTUP] Cannot use the data folder: {} — not starting",
                         data.error().text);
        return 101;
    }
    const auto log_file = base::log::start_logging(*data, clock);
    base::log::info(base::log::kCoreTarget, "[STARTUP] Kestro Vadu 1.0.0 ({}) — log {}", platform::kOsName,
                    log_file.string());

    create_aumid_shortcut();

    const UiInstants instants = make_ui_instants(clock);

    ShellApplication application(make_app_state(), load_agent_config());
    const SetupServices services = options.services ? options.services() : SetupServices{};

    shell::ShellOptions shell_options;
    for (int i = 0; i < argc; ++i) shell_options.args.emplace_back(argv[i]);
    shell_options.temp_fallback = cache::data_temp_dir();
    bridge::RecentDeepLinks deep_links(clock);
    shell_options.on_second_instance = [&application](const std::vector<std::string>& args, const std::string&) {
        // Only "program URL" hands a link over; the URL reaches the deep-link
        // handling through the URL listener. The panel comes up in any case.
        if (auto url = bridge::second_instance_url(args); url)
            if (auto* sh = application.shell()) sh->forward_url_args({*url});
        application.show_panel();
    };
    shell_options.on_window_event = [&application, last_blur = instants.last_blur, &clock](
                                        std::string_view label, shell::WindowEventKind kind) {
        auto* sh = application.shell();
        return sh ? on_window_event(*sh, label, kind, last_blur, clock) : false;
    };
    shell_options.setup = [&application, instants, &clock, &services, &deep_links] {
        setup_app(application, instants, clock, services, &deep_links);
    };
    shell_options.on_command = [&application](shell::Command command) {
        return dispatch_command(application, std::move(command));
    };

    auto build = options.build_context
                     ? options.build_context
                     : [](std::shared_ptr<const agent::AssetSet> assets, const agent::AgentConfig& config) {
                           return build_app_context(std::move(assets), config);
                       };
    auto context = build_context_on_thread([&build, &options, &application] {
        return build(options.assets ? options.assets() : nullptr, application.config());
    });
    if (!context) {
        std::cerr << context.error().text << "\n";
        return 101;
    }
    shell_options.context = std::make_shared<const agent::AppContext>(std::move(*context));

    if (!options.make_shell) {
        std::cerr << "failed to build the desktop shell: no shell in this program\n";
        return 101;
    }
    auto built = options.make_shell(std::move(shell_options));
    if (!built) {
        std::cerr << "failed to build the desktop shell: " << built.error().text << "\n";
        return 101;
    }
    std::unique_ptr<shell::Shell> shell = std::move(*built);
    if (!shell) return 0;  // handed to the running instance

    application.attach_shell(shell.get());
    const int code = shell->run();
    agent::event_loop_ended().exchange(true);
    // Tasks hold references to the shell: they end before it goes. Their
    // transfers end with the runtime's stop, so this takes moments.
    base::log::info(base::log::kCoreTarget, "[SHUTDOWN] Stopping the running work");
    application.runtime().stop();
    application.attach_shell(nullptr);
    base::log::info(base::log::kCoreTarget, "[SHUTDOWN] Kestro Vadu stopped (exit code {})", code);
    return code;
}

}  // namespace kestro_vadu::app

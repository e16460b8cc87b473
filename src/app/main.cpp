// The agent's program entry: start-up with the desktop shell.
#include "app/startup.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
    namespace kv = kestro_vadu;
    kv::app::StartupOptions options;
    options.make_shell = &kv::shell::create_shell;
    options.assets = &kv::shell::embedded_assets;
    return kv::app::run(argc, argv, std::move(options));
}

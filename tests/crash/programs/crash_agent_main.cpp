// The agent as the crash tests run it: the real start-up, plus a trigger
// that crashes it on purpose once crash capture is armed. The trigger is read
// from KESTRO_VADU_TEST_CRASH (segv, abort or panic); this program is built
// only with the tests.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/startup.h"
#include "crash/crash_capture.h"
#include "crash_triggers.h"
#include "shell/shell.h"

namespace {

void crash_once_armed(std::string how) {
    for (int i = 0; i < 1000 && !kestro_vadu::crash::crash_capture_armed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (how == "segv") kestro_vadu::testing::crash_by_bad_write();
    if (how == "abort") kestro_vadu::testing::crash_by_abort();
    if (how == "panic") kestro_vadu::testing::crash_by_panic();
}

}  // namespace

int main(int argc, char** argv) {
    namespace kv = kestro_vadu;
    kv::app::StartupOptions options;
    options.make_shell = &kv::shell::create_shell;
    options.assets = &kv::shell::embedded_assets;
    options.services = [] {
        auto s = kv::app::default_setup_services();
        const char* how = std::getenv("KESTRO_VADU_TEST_CRASH");
        if (how != nullptr && *how != '\0') {
            s.start_crash_capture = [start = s.start_crash_capture, trigger = std::string(how)] {
                start();
                std::thread(crash_once_armed, trigger).detach();
            };
        }
        return s;
    };
    return kv::app::run(argc, argv, std::move(options));
}

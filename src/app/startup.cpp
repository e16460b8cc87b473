#include "app/startup.h"

#include "app/base/clock.h"
#include "app/base/log.h"
#include "cache/data_dir.h"
#include "platform/constants.h"

namespace kestro_vadu::app {

int run(int /*argc*/, char** /*argv*/) {
    const auto data = cache::resolve_data_dir();
    const auto log_file = log::start_logging(data, system_clock());
    log::info(log::kCoreTarget, "[STARTUP] Kestro Vadu 1.0.0 ({}) — log {}", platform::kOsName, log_file.string());
    return 0;
}

}  // namespace kestro_vadu::app

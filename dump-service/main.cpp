// The dump service's program entry.
#include <string>
#include <vector>

#include "service/service_main.h"

// The program name is dropped; the service's return value becomes the process's exit status.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return kestro_vadu::dump_service::crash_handler_main(args);
}

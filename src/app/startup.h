#pragma once

namespace kestro_vadu::app {

// The start-up sequence; returns the process's exit code.
int run(int argc, char** argv);

}  // namespace kestro_vadu::app

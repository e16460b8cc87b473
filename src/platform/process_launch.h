#pragma once
// Starting other programs: the dump service beside the agent, and programs
// that outlive it (the updater's installer), in a session of their own,
// detached from the agent and from any terminal. Each is reaped as it ends.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace kestro_vadu::platform {

// Starts the program with the arguments; it inherits the standard streams,
// the environment and the current folder, and no other descriptor. Returns
// its process id, or the system's error text. The agent reaps it when it
// ends, so that it never lingers as a zombie; nothing else waits for it.
base::Result<int> start_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// A program to start: its path, which is also its argv[0], and, when set, a
// read-only descriptor of its file. With a descriptor, exactly the bytes it
// reads run, whatever the path names by the time the program starts (a
// file checked through the descriptor cannot be swapped before it runs).
struct Program {
    std::filesystem::path path;
    int fd = -1;
};

// The descriptor number under which a program started from its descriptor
// finds its own file, and the path it is started by: a script's interpreter
// reads the script as "/proc/self/fd/10", which is then its $0. Above the
// single-digit descriptors a shell script may redirect for itself.
inline constexpr int kProgramDescriptor = 10;

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts the program with these arguments (argv[1] onwards) and returns
    // once it runs. The error's text is the system's description of why the
    // program could not be started.
    virtual base::Result<void> launch_detached(const Program& program, const std::vector<std::string>& args) = 0;
};

// The system's launcher: the program gets the agent's environment and
// standard streams, no other descriptor of the agent (but its own file,
// read-only as kProgramDescriptor, when started from a descriptor), default
// signal handling and an empty signal mask. The agent reaps it when it
// ends, so that it never lingers as a zombie.
std::shared_ptr<ProcessLauncher> make_system_process_launcher();

}  // namespace kestro_vadu::platform

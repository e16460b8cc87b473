// The dump service: started by the agent with the dump socket's path, the
// agent's process id and the dump folder. Until its socket server exists it
// checks its arguments and ends.
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SOCKET_PATH AGENT_PID DUMP_FOLDER\n",
                     argc > 0 ? argv[0] : "kestro-edit-crash-handler");
        return 2;
    }
    return 0;
}

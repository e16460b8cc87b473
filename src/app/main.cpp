// The agent's program entry.
#include "app/startup.h"

int main(int argc, char** argv) {
    return kestro_vadu::app::run(argc, argv);
}

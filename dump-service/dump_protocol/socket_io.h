#pragma once
// Socket steps both ends of the dump socket share.

#include <chrono>

namespace kestro_vadu::dump_protocol {

// Bounds every blocking send and receive on the socket; a timeout of zero or
// less bounds them at 1 ms.
void set_socket_timeouts(int fd, std::chrono::milliseconds timeout);

// Closes a connection the way both ends release one: the sending side is
// shut down, what is still readable is read and dropped in pieces of 1,024
// bytes until the end, an error or (with `wait` false) nothing more is
// readable at once, then the socket is closed.
void release_socket(int fd, bool wait);

}  // namespace kestro_vadu::dump_protocol

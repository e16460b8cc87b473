#pragma once
// The panic path: a C++ exception nobody caught, or any other call of
// std::terminate, ends the agent. While crash capture is armed the terminate
// handler first logs the panic and asks for a dump taken on the panicking
// thread, then hands over to the handler that was there before it.

#include <exception>
#include <string>

namespace kestro_vadu::crash {

// "panicked at an unknown location:" and a line with what is known of the
// exception in flight.
std::string describe_panic(std::exception_ptr in_flight);

// Installs the handler once; the earlier one is kept and called last.
void install_panic_hook();

}  // namespace kestro_vadu::crash

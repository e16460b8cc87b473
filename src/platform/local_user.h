#pragma once
// Who the agent runs as and on which computer, as other programs of the
// desktop name them: office suites write both into the owner file they leave
// beside an open document.

#include <string>

namespace kestro_vadu::platform {

// The login name of the user the process runs as; empty when unknown.
std::string login_name();

// The computer's host name; empty when unknown.
std::string host_name();

}  // namespace kestro_vadu::platform

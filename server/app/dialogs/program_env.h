// The program's side of the server's env (server_env.h): the protocol library's functions, the host's
// name and address through netshim, and the system's clocks. main.cpp installs it once, before the
// status dialog runs; a test that runs the real library takes it too. With the platform layer's text
// of an error code, it is all of the server that calls the library, netshim or the platform layer.
#ifndef ARBITRIX_APP_PROGRAM_ENV_H
#define ARBITRIX_APP_PROGRAM_ENV_H

#include <string>

#include "server_env.h"

namespace arbitrix {

// zrplink's functions; the host name and its first IPv4 address from netshim (the resolver's order,
// the hosts file first as a rule); the clocks left null, so that the system's are read.
ServerEnv program_env();

// The platform layer's text of an error code (Win32 and socket codes), as it gives it: a sentence
// with its full stop. Empty for a code it has no text for.
std::string error_text(int error);

}  // namespace arbitrix

#endif

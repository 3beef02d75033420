// The `--hash-password` terminal tool, run by main() in place of the server.
#pragma once

namespace mossgate {

// Reads one password (from the terminal without echo, or one line of a piped stdin), prints
// its yescrypt hash and a line end on stdout, and returns the exit status: 0 on success, 1
// when nothing usable was read or the hash could not be made (a line on stderr says why).
int HashPasswordCommand();

}  // namespace mossgate

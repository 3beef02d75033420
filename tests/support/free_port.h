// The one way the tests choose a loopback port for a server to listen on.
#pragma once

namespace mossgate::testing {

// A TCP port that nothing is bound to on 127.0.0.1 right now, taken at random from above the
// system's ephemeral range (ip_local_port_range). A port from that range, once released, can be
// taken as the source port of any connection on the machine before the server binds it, which
// made tests fail with "Address already in use" while other suites ran beside them; above it
// only another listener can take it. 0 when no port could be found.
int FreeLoopbackPort();

}  // namespace mossgate::testing

// A TCP port for a test's server to listen on. The kernel's choice for port 0 comes from the
// ephemeral range, the very range from which every client connection of a parallel test run
// takes its local port: between the probe and the server's bind another test's client could
// take it, and the server would stop with "Address already in use". So the port is drawn at
// random from below that range, and taken only when nothing holds it on 127.0.0.1 nor on every
// interface (IPv6 and IPv4, where the server listens by default).
#pragma once

namespace mossgate::testing {

// A port that was free a moment ago, outside the ephemeral range where the system has one, and
// never one this process was handed before; 0 when none could be found.
int FreeTcpPort();

}  // namespace mossgate::testing

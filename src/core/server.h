// The bring-up of the network, the main polling loop and the shutdown. Nothing runs outside
// this loop: each pass polls the keyboard once, serves the status handle once and visits the
// 16 slots in order. After a pass in which nothing happened it waits for readiness for at most
// IDLE_WAIT_MS, so an idle server costs next to nothing; it never waits while work is pending.
#pragma once

#include <string>

#include "driver/backend.h"

namespace mossgate {

inline constexpr int IDLE_WAIT_MS = 50;  // longest wait of an idle pass; bounds Esc latency

// Bring-up steps 1 to 13. False when the IRC port cannot be opened: one log line says why and
// every handle is closed again; the program must end with a non-zero status.
bool BringUp();

// One pass of the main loop. False when Esc or SIGINT/SIGTERM asked for the shutdown.
bool RunPass();

// Closes handles 0 to 16 in order. Nothing is sent to any client.
void Shutdown();

// The whole program after its arguments were read: start-up, bring-up on `backend`, the loop
// until shutdown. Returns the exit status.
int RunServer(Backend& backend);

// The joined arguments as the server keeps them: leading blanks dropped, letters upper-cased.
std::string CommandLineText(int argc, char** argv);

}  // namespace mossgate

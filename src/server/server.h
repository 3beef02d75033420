// The bring-up of the network, the main polling loop and the shutdown. Nothing runs outside
// this loop: each pass polls the keyboard once, serves the status handle once and visits the
// 16 slots in order. After a pass in which nothing happened it waits for network or keyboard
// readiness (or a signal), so an idle server costs next to nothing; it never waits while work
// is pending. The wait has a limit only where something must happen with no traffic: the
// activity marker on a terminal, and the ping time-outs when they are on.
#pragma once

#include <chrono>

#include "driver/backend.h"

namespace mossgate {

inline constexpr int MARKER_WAIT_MS = 250;  // idle wait on a terminal: the marker turns 4 times/s
inline constexpr int TIMER_WAIT_MS = 1000;  // idle wait with ping time-outs on (counted in seconds)
// At shutdown, the longest the server waits for its clients to take their last output: a
// client that does not read cannot hold the stop for longer.
inline constexpr std::chrono::milliseconds SHUTDOWN_DRAIN_LIMIT{1000};  // ms, all clients in all

// The longest wait of an idle pass in ms; -1 for none (only readiness or a signal ends it).
int IdleWaitLimit();

// The bring-up: the driver, the refusal line of a full server, the status handle's listen and
// one listen per slot (each slot marked free), OPERS.INI, the online log lines and the start
// time stamps. False when the IRC port cannot be opened: one log line says why and
// every handle is closed again; the program must end with a non-zero status.
bool BringUp();

// One pass of the main loop. False when Esc, a closed terminal or SIGINT/SIGTERM asked for the
// shutdown. After a SIGHUP it first re-reads MOTD.TXT, OPERS.INI and the TLS files (reload.h);
// SIGUSR1, SIGUSR2 and SIGALRM get one line the first time each arrives.
bool RunPass();

// Queues "ERROR :Closing Link: Server shutting down" after whatever each connected slot has
// queued and flushes it, closes handles 0 to 16 in order, then waits at most
// SHUTDOWN_DRAIN_LIMIT for the closed connections to deliver.
void Shutdown();

// The whole program after its arguments were read: start-up, bring-up on `backend`, the loop
// until shutdown. Returns the exit status.
int RunServer(Backend& backend);

// --check: the start-up's reading of MOSSGATE.INI, MOTD.TXT, OPERS.INI and the TLS files, with
// its log lines, creating no file and opening no port. The exit status: 0 when the server would
// come online, 1 otherwise.
int CheckFiles();

}  // namespace mossgate

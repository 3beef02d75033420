// Signals: SIGINT and SIGTERM ask for the same shutdown as Esc; SIGHUP asks for a reload of the
// files that can change while the server runs (a closed terminal is seen by the keyboard and
// the console themselves, not through SIGHUP); SIGUSR1, SIGUSR2 and SIGALRM, which would end
// the process by their default action, are caught and only noted; SIGPIPE never ends the
// process. The handlers set flags that the main loop reads once per pass and make SignalFd()
// readable, so a signal ends the loop's idle wait at once, whenever it arrives.
#pragma once

#include <string_view>

namespace mossgate {

// Installs the handlers.
void SignalsInit();

// True once SIGINT or SIGTERM has arrived.
bool ShutdownRequested();

// The name of the signal that asked for the shutdown ("SIGTERM"), "" when none did.
std::string_view ShutdownSignalName();

// Clears the shutdown and reload requests (tests).
void ClearShutdownRequest();

// True once for each SIGHUP (or burst of them) since the last call.
bool TakeReloadRequest();

// The name of an ignored signal that arrived for the first time since the last call ("" when
// none did). Each of them is reported once in the whole run.
std::string_view TakeFirstIgnoredSignal();

// A descriptor that becomes readable when one of those signals arrives or WakeMainLoop() is
// called, for the idle wait to watch; -1 when it could not be made.
int SignalFd();

// Makes SignalFd() readable from any thread: a result for the loop is ready.
void WakeMainLoop();

// Reads SignalFd() empty after a wait, so the next wait sleeps again. The flags stay.
void DrainWakeUps();

}  // namespace mossgate

// Signals: SIGINT, SIGTERM and SIGHUP (a closed terminal) ask for the same shutdown as Esc;
// SIGPIPE never ends the process. A SIGHUP that was already ignored when the server started
// (nohup) stays ignored. The handlers set a flag that the main loop reads once per pass and make
// SignalFd() readable, so a signal ends the loop's idle wait at once, whenever it arrives.
#pragma once

namespace mossgate {

// Installs the handlers.
void SignalsInit();

// True once SIGINT, SIGTERM or SIGHUP has arrived.
bool ShutdownRequested();

// Clears the flag (tests).
void ClearShutdownRequest();

// A descriptor that becomes readable when one of those signals arrives or WakeMainLoop() is
// called, for the idle wait to watch; -1 when it could not be made.
int SignalFd();

// Makes SignalFd() readable from any thread: a result for the loop is ready.
void WakeMainLoop();

// Reads SignalFd() empty after a wait, so the next wait sleeps again. The shutdown flag stays.
void DrainWakeUps();

}  // namespace mossgate

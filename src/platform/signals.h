// Signals: SIGINT and SIGTERM ask for the same shutdown as Esc; SIGPIPE never ends the
// process. The handlers only set a flag that the main loop reads once per pass; they are
// installed without SA_RESTART, so a signal also ends the loop's idle wait at once.
#pragma once

namespace mossgate {

// Installs the handlers.
void SignalsInit();

// True once SIGINT or SIGTERM has arrived.
bool ShutdownRequested();

// Clears the flag (tests).
void ClearShutdownRequest();

}  // namespace mossgate

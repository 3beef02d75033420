// LogLine: the console log. One line per event, stamped with the local date and time when it
// is printed: "[mm-dd-yyyy hh:mm:ss] message". There are no levels and no log file. Control
// bytes of the message (below 0x20, and 0x7F) are shown as "\x1b"-style escapes.
#pragma once

#include <string_view>

#include "state/state.h"

namespace mossgate {

void LogLine(std::string_view message);

// Logs "LIMIT #<slot> - <who>: <what>" the first time the slot's client trips `bound`, and
// nothing on later trips of the same bound until the slot is cleared: a client that repeats
// the same oversized request must not flood the console.
void LogBoundTripped(int slot, Bound bound, std::string_view who, std::string_view what);

}  // namespace mossgate
